#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/internal/file_failure.h"
#include "platform/posix/native_path.h"

namespace platform {
namespace {

void SyncParentDirectory(const std::string& nativePath) {
    const std::size_t slash = nativePath.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : nativePath.substr(0, slash + 1);
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

FileFailure LastFileFailure(const std::string&) {
    // A running program's file, or one in use by the system, may be free a moment later.
    return {std::strerror(errno), errno == ETXTBSY || errno == EBUSY};
}

// POSIX has no share modes: here the file is open to others as usual. A place holder is
// removed by Close(), not when the process dies.
OutputFile::OutputFile(const std::string& path, Mode mode) : path_(path) {
    const std::string native = NativePath(path);
    int fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    removeOnClose_ = fd >= 0 && mode == Mode::HoldPlace;
    if (fd < 0 && errno == EEXIST) {
        fd = ::open(native.c_str(), O_RDWR | O_CLOEXEC | (mode == Mode::Truncate ? O_TRUNC : 0));
    }
    if (fd < 0) throw LastFileError("Cannot create file", path);
    handle_ = fd;
}

OutputFile::~OutputFile() { Close(); }

void OutputFile::Write(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(static_cast<int>(handle_), data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw LastFileError("Cannot write file", path_);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void OutputFile::Truncate() {
    if (::ftruncate(static_cast<int>(handle_), 0) != 0 ||
        ::lseek(static_cast<int>(handle_), 0, SEEK_SET) != 0) {
        throw LastFileError("Cannot write file", path_);
    }
}

void OutputFile::Commit() {
    if (::fsync(static_cast<int>(handle_)) != 0) throw LastFileError("Cannot write file", path_);
    Close();
}

void OutputFile::Close() {
    if (handle_ == -1) return;
    ::close(static_cast<int>(handle_));
    handle_ = -1;
    if (removeOnClose_) ::unlink(NativePath(path_).c_str());
}

bool IsDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(NativePath(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsFile(const std::string& path) {
    struct stat info {};
    return ::stat(NativePath(path).c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

void CreateDirectoryQuietly(const std::string& path) { ::mkdir(NativePath(path).c_str(), 0777); }

void DeleteFileQuietly(const std::string& path) { ::unlink(NativePath(path).c_str()); }

bool ReplaceFileAtomically(const std::string& from, const std::string& to) {
    const std::string target = NativePath(to);
    if (std::rename(NativePath(from).c_str(), target.c_str()) != 0) return false;
    SyncParentDirectory(target);
    return true;
}

}  // namespace platform
