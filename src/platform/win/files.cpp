/*
 * Opens, reads, writes, lists and replaces files whose paths are spelled either in UTF-8 or in the
 * system code page. WidePath turns both spellings into UTF-16 for the system calls, and
 * OpenFileHandle is the one place that opens files. Most failures are thrown with the reason that
 * LastFileFailure takes from the thread's last error, so nothing may disturb that error between
 * the failing call and the throw. OutputFile holds its file without sharing from the constructor
 * until Commit or destruction.
 */
#include "platform/files.h"

#include <windows.h>
// After <windows.h>, which declares what it uses.
#include <sddl.h>

#include "platform/code_page_950.h"
#include "platform/internal/file_failure.h"
#include "platform/win/files.h"
#include "platform/win/handles.h"
#include "platform/win/system_error.h"
#include "platform/win/text.h"

namespace platform {
namespace {

// The largest piece of one ReadFile or WriteFile call, well inside what a DWORD counts.
constexpr std::size_t kLargestPiece = 0x40000000;

// Used in both directions: FolderNames returns names in the same spelling as the path it was
// given, so they can be joined to it.
UINT CodePageOf(const FilePath& path) {
    return path.spelling() == FilePath::Spelling::Utf8 ? CP_UTF8 : CP_ACP;
}

// Without this limit, a size of exactly 4 GiB would become 0 as a DWORD, and the write loops would
// go round forever without progress.
DWORD Piece(std::size_t size) {
    return static_cast<DWORD>(size > kLargestPiece ? kLargestPiece : size);
}

// Where a positional read or write on a handle opened for synchronous calls starts.
OVERLAPPED AtOffset(std::uint64_t offset) {
    OVERLAPPED at{};
    // The 64-bit offset goes in two halves: 5 GiB, 0x140000000, becomes Offset 0x40000000 and
    // OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

// Sharing and lock violations come from another program's open handle; access denied does too
// when the file is still mapped by a running program or being deleted, but not for a read-only
// file or a folder, which stay denied.
bool HeldByAnother(DWORD error, const FilePath& path) {
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return true;
    if (error != ERROR_ACCESS_DENIED) return false;
    const DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

}  // namespace

std::wstring WidePath(const FilePath& path) { return ToWide(path.Text(), CodePageOf(path)); }

ScopedFile OpenFileHandle(const FilePath& path, DWORD access, DWORD share, DWORD disposition,
                          DWORD flags, SECURITY_ATTRIBUTES* security) {
    return ScopedFile(reinterpret_cast<std::intptr_t>(
        CreateFileW(WidePath(path).c_str(), access, share, security, disposition, flags, nullptr)));
}

FileFailure LastFileFailure(const FilePath& path) {
    // Saved first, because HeldByAnother may make a system call of its own that replaces the last
    // error.
    const DWORD error = GetLastError();
    const std::string reason = SystemErrorText(error);
    // With no text for error 5, say, the reason reads "System error 5".
    return {reason.empty() ? "System error " + std::to_string(error) : reason,
            HeldByAnother(error, path)};
}

std::string NameForCodePage950(const std::string& name) { return CodePage950ToUtf8(name); }

// Ignores case (the TRUE) and compares by code unit, independent of the user's language. Both
// names are taken to be in the system code page, whatever the spelling of the paths they came
// from.
bool SameFileName(const std::string& a, const std::string& b) {
    const std::wstring wideA = ToWide(a, CP_ACP);
    const std::wstring wideB = ToWide(b, CP_ACP);
    return CompareStringOrdinal(wideA.data(), static_cast<int>(wideA.size()), wideB.data(),
                                static_cast<int>(wideB.size()), TRUE) == CSTR_EQUAL;
}

FileKind KindOf(const FilePath& path) {
    const DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
    // This covers every failure to read the attributes, not only a path that does not exist.
    if (attributes == INVALID_FILE_ATTRIBUTES) return FileKind::Missing;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::Folder;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return FileKind::Other;
    return FileKind::File;
}

std::optional<std::uint64_t> FileSize(const FilePath& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(WidePath(path).c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return std::nullopt;
    }
    // Widened before the shift, as shifting a 32-bit value by 32 is undefined. A high part of 1
    // and a low part of 0 give 4294967296.
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::vector<std::string> FolderNames(const FilePath& path) {
    WIN32_FIND_DATAW found{};
    const ScopedFind search(
        FindFirstFileW(WidePath(FilePath(path.Text() + "/*", path.spelling())).c_str(), &found));
    if (!search) throw LastFileError("Cannot read folder", path);
    std::vector<std::string> names;
    // The first entry came with FindFirstFileW, so it is handled before asking for the next.
    do {
        const std::string name = FromWide(found.cFileName, CodePageOf(path));
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileW(search.get(), &found));
    // FindNextFileW returns false both at the end and on an error; only this code means that the
    // list is complete.
    if (GetLastError() != ERROR_NO_MORE_FILES) throw LastFileError("Cannot read folder", path);
    return names;
}

void CreateFolder(const FilePath& path) {
    if (CreateDirectoryW(WidePath(path).c_str(), nullptr)) return;
    // Finding the folder already there is a success, so callers need not check first. A file of
    // the same name still throws.
    if (GetLastError() == ERROR_ALREADY_EXISTS && KindOf(path) == FileKind::Folder) return;
    throw LastFileError("Cannot create folder", path);
}

InputFile::InputFile(FilePath path)
    : path_(std::move(path)),
      handle_(OpenFileHandle(path_, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                             FILE_FLAG_SEQUENTIAL_SCAN)) {
    if (!handle_) throw LastFileError("Cannot open file", path_);
}

std::size_t InputFile::Read(char* buffer, std::size_t size) {
    DWORD got = 0;
    // May return fewer bytes than asked for, at most kLargestPiece in one call; 0 means the end of
    // the file.
    if (!::ReadFile(AsHandle(handle_.get()), buffer, Piece(size), &got, nullptr)) {
        throw LastFileError("Cannot read file", path_);
    }
    return got;
}

// Each mode sets handle_ or leaves it empty for the shared check at the end. CreateNew and
// CreateOwnerOnly open for writing only, so ReadAt fails on them.
OutputFile::OutputFile(FilePath path, Mode mode) : path_(std::move(path)) {
    switch (mode) {
        case Mode::HoldPlace:
            // A place holder that the system deletes when its handle closes, whatever ends the
            // process; an existing file is opened as it is.
            handle_ = OpenFileHandle(path_, GENERIC_READ | GENERIC_WRITE | DELETE, 0, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE);
            if (!handle_ && GetLastError() == ERROR_FILE_EXISTS) {
                // Opened without the delete flag, so a file that was there before outlives this
                // handle.
                handle_ = OpenFileHandle(path_, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL);
            }
            break;
        case Mode::Truncate:
            handle_ = OpenFileHandle(path_, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL);
            break;
        case Mode::Append: {
            // Keeps existing content, unlike CREATE_ALWAYS above, which empties the file.
            handle_ = OpenFileHandle(path_, GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL);
            LARGE_INTEGER end{};
            // Moves to the end only once, at opening; later calls that move the file pointer also
            // change where Write goes on.
            if (handle_ && !SetFilePointerEx(AsHandle(handle_.get()), end, nullptr, FILE_END)) {
                throw LastFileError("Cannot create file", path_);
            }
            break;
        }
        case Mode::CreateNew:
            handle_ = OpenFileHandle(path_, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
            break;
        case Mode::CreateOwnerOnly: {
            // A protected access list ("P": nothing inherited from the folder) with one entry
            // that grants full access to the file's owner ("OW"), and no one else. (Wine maps
            // this list to Unix mode 0000: there only root reads the file back. Naming the
            // user's own SID instead gives 0640 there, the key readable by the Unix group.)
            PSECURITY_DESCRIPTOR descriptor = nullptr;
            if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
                    L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &descriptor, nullptr)) {
                throw LastFileError("Cannot create file", path_);
            }
            const ScopedLocalMemory owned(descriptor);
            SECURITY_ATTRIBUTES security{sizeof(security), descriptor, FALSE};
            // CREATE_NEW matters here: the access list is applied only to a file being created,
            // and an existing file would keep its own.
            handle_ = OpenFileHandle(path_, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                     &security);
            break;
        }
    }
    if (!handle_) throw LastFileError("Cannot create file", path_);
}

void OutputFile::Write(const char* data, std::size_t size) {
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(AsHandle(handle_.get()), data, Piece(size), &written, nullptr)) {
            throw LastFileError("Cannot write file", path_);
        }
        data += written;
        size -= written;
    }
}

// Although it takes an offset, this also moves the file pointer of a synchronous handle, so a
// later Write goes on where this one ended. ReadAt does the same.
void OutputFile::WriteAt(std::uint64_t offset, const char* data, std::size_t size) {
    while (size > 0) {
        // Built anew for each piece, since the offset advances with what was written.
        OVERLAPPED at = AtOffset(offset);
        DWORD written = 0;
        if (!WriteFile(AsHandle(handle_.get()), data, Piece(size), &written, &at)) {
            throw LastFileError("Cannot write file", path_);
        }
        data += written;
        size -= written;
        offset += written;
    }
}

std::size_t OutputFile::ReadAt(std::uint64_t offset, char* buffer, std::size_t size) {
    OVERLAPPED at = AtOffset(offset);
    DWORD got = 0;
    if (!::ReadFile(AsHandle(handle_.get()), buffer, Piece(size), &got, &at)) {
        // Reading at or past the end of the file is not a failure: nothing is read.
        if (GetLastError() == ERROR_HANDLE_EOF) return 0;
        throw LastFileError("Cannot read file", path_);
    }
    return got;
}

std::uint64_t OutputFile::Size() {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(AsHandle(handle_.get()), &size)) {
        throw LastFileError("Cannot read file", path_);
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

void OutputFile::Truncate() {
    // SetEndOfFile cuts at the file pointer, so the pointer goes to 0 first; the next Write then
    // starts at the beginning.
    if (SetFilePointer(AsHandle(handle_.get()), 0, nullptr, FILE_BEGIN) ==
            INVALID_SET_FILE_POINTER ||
        !SetEndOfFile(AsHandle(handle_.get()))) {
        throw LastFileError("Cannot write file", path_);
    }
}

// A size beyond the present end makes the file longer instead. The file pointer is left at `size`,
// where the next Write goes on.
void OutputFile::CutTo(std::uint64_t size) {
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(AsHandle(handle_.get()), end, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(AsHandle(handle_.get()))) {
        throw LastFileError("Cannot write file", path_);
    }
}

void OutputFile::Commit() {
    // The order matters: data is flushed while the handle is still owned, and release() then gives
    // it up so that its close result can be checked here. No reads or writes can follow. A place
    // holder newly made by HoldPlace is deleted by this close.
    if (!FlushFileBuffers(AsHandle(handle_.get())) || !FileHandleKind::Release(handle_.release())) {
        throw LastFileError("Cannot write file", path_);
    }
}

bool ReplaceFileAtomically(const FilePath& from, const FilePath& to) {
    // Reports failure by its result and leaves the last error for the caller. Both paths must be
    // on one volume, as copying is not allowed.
    return MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

// The result is dropped, so a file that is missing or in use is passed over silently.
void RemoveFileQuietly(const FilePath& path) { DeleteFileW(WidePath(path).c_str()); }

bool MakeHardLink(const FilePath& existing, const FilePath& link) {
    // The system call takes the new name first, the reverse of this function's order. It fails if
    // `link` already exists or is on another volume.
    return CreateHardLinkW(WidePath(link).c_str(), WidePath(existing).c_str(), nullptr) != FALSE;
}

}  // namespace platform
