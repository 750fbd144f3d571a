#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/posix/native_path.h"

namespace platform {
namespace {

bool StatIs(const std::string& path, mode_t type) {
    struct stat info {};
    return ::stat(NativePath(path).c_str(), &info) == 0 && (info.st_mode & S_IFMT) == type;
}

void SyncParentDirectory(const std::string& nativePath) {
    const std::size_t slash = nativePath.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : nativePath.substr(0, slash + 1);
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

bool IsDirectory(const std::string& path) { return StatIs(path, S_IFDIR); }

bool IsFile(const std::string& path) {
    struct stat info {};
    return ::stat(NativePath(path).c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

void CreateDirectoryQuietly(const std::string& path) { ::mkdir(NativePath(path).c_str(), 0777); }

bool ReplaceFileAtomically(const std::string& from, const std::string& to) {
    const std::string target = NativePath(to);
    if (std::rename(NativePath(from).c_str(), target.c_str()) != 0) return false;
    SyncParentDirectory(target);
    return true;
}

}  // namespace platform
