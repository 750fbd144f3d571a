#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/code_page_950.h"
#include "platform/internal/file_failure.h"
#include "platform/posix/native_path.h"

namespace platform {
namespace {

// Files are made readable by everyone and writable by their owner, folders likewise (the
// umask takes its part): the publishing tool's server tree is read by a web server that runs
// as another user.
constexpr mode_t kFileMode = 0644;
constexpr mode_t kFolderMode = 0755;
// A secret: its owner alone reads and writes it.
constexpr mode_t kOwnerOnlyFileMode = 0600;

// The path as this system's calls take it.
std::string Native(const FilePath& path) {
    return path.spelling() == FilePath::Spelling::SystemCodePage ? NativePath(path.Text())
                                                                 : path.Text();
}

int Fd(const ScopedFile& file) { return static_cast<int>(file.get()); }

// open(), the one call that opens files and folders here; what it opens is not inherited by
// programs started later. A file it creates gets `mode`, less the umask.
ScopedFile Open(const std::string& native, int flags, mode_t mode = kFileMode) {
    return ScopedFile(::open(native.c_str(), flags | O_CLOEXEC, mode));
}

// Writes the folder that holds `native` through to the disk, so that a name just made or
// changed in it survives a crash. A failure is not reported.
void SyncFolderOf(const std::string& native) {
    const std::size_t slash = native.rfind('/');
    const ScopedFile folder = Open(slash == std::string::npos ? "." : native.substr(0, slash + 1),
                                   O_RDONLY | O_DIRECTORY);
    if (folder) ::fsync(Fd(folder));
}

struct FolderStreamKind {
    using Handle = DIR*;
    static Handle None() { return nullptr; }
    static void Release(Handle handle) { ::closedir(handle); }
};

}  // namespace

FileFailure LastFileFailure(const FilePath&) {
    // A running program's file, or one in use by the system, may be free a moment later.
    return {std::strerror(errno), errno == ETXTBSY || errno == EBUSY};
}

std::string NameForCodePage950(const std::string& name) { return name; }

// The launcher's names are code page 950 here too; the letters are compared by simple
// upper-casing of each character, as an NTFS volume's upcase table does.
bool SameFileName(const std::string& a, const std::string& b) {
    return a == b || CaseKey(CodePage950ToUtf8(a)) == CaseKey(CodePage950ToUtf8(b));
}

FileKind KindOf(const FilePath& path) {
    struct stat info {};
    if (::stat(Native(path).c_str(), &info) != 0) return FileKind::Missing;
    if (S_ISREG(info.st_mode)) return FileKind::File;
    if (S_ISDIR(info.st_mode)) return FileKind::Folder;
    return FileKind::Other;
}

std::optional<std::uint64_t> FileSize(const FilePath& path) {
    struct stat info {};
    if (::stat(Native(path).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

std::vector<std::string> FolderNames(const FilePath& path) {
    const Scoped<FolderStreamKind> folder(::opendir(Native(path).c_str()));
    if (!folder) throw LastFileError("Cannot read folder", path);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(folder.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    if (errno != 0) throw LastFileError("Cannot read folder", path);
    return names;
}

void CreateFolder(const FilePath& path) {
    const std::string native = Native(path);
    if (::mkdir(native.c_str(), kFolderMode) == 0) {
        SyncFolderOf(native);
        return;
    }
    if (errno == EEXIST && KindOf(path) == FileKind::Folder) return;
    throw LastFileError("Cannot create folder", path);
}

InputFile::InputFile(FilePath path)
    : path_(std::move(path)), handle_(Open(Native(path_), O_RDONLY)) {
    if (!handle_) throw LastFileError("Cannot open file", path_);
}

std::size_t InputFile::Read(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(Fd(handle_), buffer, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw LastFileError("Cannot read file", path_);
    }
}

// POSIX has no share modes: here the file is open to others as usual. A place holder is
// removed by Close(), not when the process dies.
OutputFile::OutputFile(FilePath path, Mode mode) : path_(std::move(path)) {
    const std::string native = Native(path_);
    handle_ = Open(native, O_RDWR | O_CREAT | O_EXCL,
                   mode == Mode::CreateOwnerOnly ? kOwnerOnlyFileMode : kFileMode);
    removeOnClose_ = handle_ && mode == Mode::HoldPlace;
    if (!handle_ && errno == EEXIST &&
        (mode == Mode::HoldPlace || mode == Mode::Truncate || mode == Mode::Append)) {
        handle_ = Open(native, O_RDWR | (mode == Mode::Truncate ? O_TRUNC : 0));
    }
    if (!handle_ || (mode == Mode::Append && ::lseek(Fd(handle_), 0, SEEK_END) < 0)) {
        throw LastFileError("Cannot create file", path_);
    }
}

void OutputFile::Write(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(Fd(handle_), data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw LastFileError("Cannot write file", path_);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void OutputFile::WriteAt(std::uint64_t offset, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::pwrite(Fd(handle_), data, size, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) continue;
            throw LastFileError("Cannot write file", path_);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
        offset += static_cast<std::uint64_t>(written);
    }
}

std::size_t OutputFile::ReadAt(std::uint64_t offset, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::pread(Fd(handle_), buffer, size, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw LastFileError("Cannot read file", path_);
    }
}

std::uint64_t OutputFile::Size() {
    struct stat info {};
    if (::fstat(Fd(handle_), &info) != 0) throw LastFileError("Cannot read file", path_);
    return static_cast<std::uint64_t>(info.st_size);
}

void OutputFile::Truncate() {
    if (::ftruncate(Fd(handle_), 0) != 0 || ::lseek(Fd(handle_), 0, SEEK_SET) != 0) {
        throw LastFileError("Cannot write file", path_);
    }
}

void OutputFile::CutTo(std::uint64_t size) {
    if (::ftruncate(Fd(handle_), static_cast<off_t>(size)) != 0) {
        throw LastFileError("Cannot write file", path_);
    }
}

void OutputFile::Commit() {
    if (::fsync(Fd(handle_)) != 0 || !FileHandleKind::Release(handle_.release())) {
        throw LastFileError("Cannot write file", path_);
    }
    Close();
}

bool ReplaceFileAtomically(const FilePath& from, const FilePath& to) {
    const std::string target = Native(to);
    if (std::rename(Native(from).c_str(), target.c_str()) != 0) return false;
    SyncFolderOf(target);
    return true;
}

void RemoveFileQuietly(const FilePath& path) { ::unlink(Native(path).c_str()); }

bool MakeHardLink(const FilePath& existing, const FilePath& link) {
    return ::link(Native(existing).c_str(), Native(link).c_str()) == 0;
}

}  // namespace platform
