/*
 * Lists folders, reads files and creates new ones, with paths in UTF-8 that are turned into UTF-16
 * for each system call. A new file is provisional: it is written in pieces and stays only if
 * Commit succeeds, otherwise its destructor deletes it. Failures are thrown as FileError with the
 * system's reason, except in KindOf, which answers Missing, and RemoveQuietly, which drops them.
 */
#include "platform/file_tree.h"

#include <windows.h>

#include "platform/code_page_950.h"
#include "platform/win/system_error.h"
#include "platform/win/text.h"

namespace platform::tree {
namespace {

// Reads the thread's last error, so it must be called before any other system call can replace the
// error being reported.
FileError Failure(const std::string& what, const std::string& path) {
    return FileError(what + " \"" + path + "\". " + SystemErrorText(GetLastError()));
}

HANDLE AsHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// A folder listing of FindFirstFileW, closed on every path out.
class Search {
  public:
    Search(const std::string& folder, WIN32_FIND_DATAW& found)
        : handle_(FindFirstFileW(Utf8ToWide(folder + "/*").c_str(), &found)) {}
    ~Search() {
        if (handle_ != INVALID_HANDLE_VALUE) FindClose(handle_);
    }
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

}  // namespace

Kind KindOf(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(Utf8ToWide(path).c_str());
    // Any failure to read the attributes ends here, so a path that may not be examined counts as
    // missing too.
    if (attributes == INVALID_FILE_ATTRIBUTES) return Kind::Missing;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::Folder;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return Kind::Other;
    return Kind::File;
}

std::vector<std::string> FolderNames(const std::string& path) {
    WIN32_FIND_DATAW found{};
    const Search search(path, found);
    if (search.get() == INVALID_HANDLE_VALUE) throw Failure("Cannot read folder", path);
    std::vector<std::string> names;
    // FindFirstFileW has already filled `found` with the first entry, so the body runs before the
    // first FindNextFileW.
    do {
        const std::string name = FromWide(found.cFileName, CP_UTF8);
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileW(search.get(), &found));
    if (GetLastError() != ERROR_NO_MORE_FILES) throw Failure("Cannot read folder", path);
    return names;
}

std::string NameForCodePage950(const std::string& name) { return CodePage950ToUtf8(name); }

InputFile::InputFile(const std::string& path)
    : path_(path),
      handle_(reinterpret_cast<std::intptr_t>(CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ,
                                                          FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr))) {
    if (AsHandle(handle_) == INVALID_HANDLE_VALUE) throw Failure("Cannot open file", path);
}

// Runs only after a successful open, since a constructor that throws leaves no object to destroy;
// so there is no check here.
InputFile::~InputFile() { CloseHandle(AsHandle(handle_)); }

std::size_t InputFile::Read(char* buffer, std::size_t size) {
    DWORD got = 0;
    // A DWORD cannot hold every size_t: 4 GiB would become 0 and look like the end of the file.
    // Callers must therefore accept fewer bytes than they asked for; 0 means the end.
    const DWORD wanted = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (!::ReadFile(AsHandle(handle_), buffer, wanted, &got, nullptr)) {
        throw Failure("Cannot read file", path_);
    }
    return got;
}

NewFile::NewFile(const std::string& path)
    : path_(path),
      handle_(reinterpret_cast<std::intptr_t>(CreateFileW(Utf8ToWide(path).c_str(), GENERIC_WRITE,
                                                          0, nullptr, CREATE_NEW,
                                                          FILE_ATTRIBUTE_NORMAL, nullptr))) {
    if (AsHandle(handle_) == INVALID_HANDLE_VALUE) throw Failure("Cannot create file", path);
}

// Closes before deleting, because the file was opened without sharing and cannot be deleted while
// this handle is open. After Commit the handle is invalid and the file stays.
NewFile::~NewFile() {
    if (AsHandle(handle_) == INVALID_HANDLE_VALUE) return;
    CloseHandle(AsHandle(handle_));
    DeleteFileW(Utf8ToWide(path_).c_str());
}

void NewFile::Write(const char* data, std::size_t size) {
    while (size > 0) {
        // A write of 2.5 GiB goes out as 1, 1 and 0.5 GiB.
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(AsHandle(handle_), data, chunk, &written, nullptr)) {
            throw Failure("Cannot write file", path_);
        }
        data += written;
        size -= written;
    }
}

void NewFile::Commit() {
    // When this throws, handle_ is still set, so the destructor closes and deletes the file.
    if (!FlushFileBuffers(AsHandle(handle_))) throw Failure("Cannot write file", path_);
    const HANDLE handle = AsHandle(handle_);
    // Cleared before the close, so that the destructor neither closes the handle a second time nor
    // deletes a committed file.
    handle_ = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
    if (!CloseHandle(handle)) {
        // Built before DeleteFileW, which could replace the last error.
        const FileError failure = Failure("Cannot write file", path_);
        DeleteFileW(Utf8ToWide(path_).c_str());
        throw failure;
    }
}

void CreateFolder(const std::string& path) {
    if (CreateDirectoryW(Utf8ToWide(path).c_str(), nullptr)) return;
    // A folder that is already there is a success; a file of that name is not.
    if (GetLastError() == ERROR_ALREADY_EXISTS && KindOf(path) == Kind::Folder) return;
    throw Failure("Cannot create folder", path);
}

void Rename(const std::string& from, const std::string& to) {
    // Without MOVEFILE_COPY_ALLOWED, a file cannot be moved to another volume.
    if (!MoveFileExW(Utf8ToWide(from).c_str(), Utf8ToWide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        throw Failure("Cannot replace file", to);
    }
}

void RemoveQuietly(const std::string& path) { DeleteFileW(Utf8ToWide(path).c_str()); }

}  // namespace platform::tree
