/*
 * Lists, reads, creates and renames files and folders through POSIX calls, turning most failures
 * into a FileError with the path and the system's reason. A NewFile is provisional: it is written,
 * then kept by Commit, and its destructor deletes it if Commit was not reached. CreateFolder and
 * Rename also sync the parent folder, so that the new name survives a crash.
 */
#include "platform/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::tree {
namespace {

// Reads errno, so it has to follow the failed call before another call can change it.
FileError Failure(const std::string& what, const std::string& path) {
    return FileError(what + " \"" + path + "\". " + std::strerror(errno));
}

// Best effort: a folder that cannot be opened or synced is ignored. "a/b" syncs "a/", "/b" syncs
// "/", and a bare "b" syncs ".".
void SyncFolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

class Folder {
  public:
    explicit Folder(const std::string& path) : handle_(::opendir(path.c_str())) {
        if (handle_ == nullptr) throw Failure("Cannot read folder", path);
    }
    ~Folder() { ::closedir(handle_); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    DIR* get() const { return handle_; }

  private:
    DIR* handle_;
};

}  // namespace

Kind KindOf(const std::string& path) {
    struct stat info {};
    // stat follows symbolic links, so a dangling link is Missing, and so is a path that may not be
    // searched.
    if (::stat(path.c_str(), &info) != 0) return Kind::Missing;
    if (S_ISREG(info.st_mode)) return Kind::File;
    if (S_ISDIR(info.st_mode)) return Kind::Folder;
    return Kind::Other;
}

std::vector<std::string> FolderNames(const std::string& path) {
    const Folder folder(path);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; errno, cleared beforehand, tells them
    // apart.
    errno = 0;
    while (const dirent* entry = ::readdir(folder.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    if (errno != 0) throw Failure("Cannot read folder", path);
    return names;
}

std::string NameForCodePage950(const std::string& name) { return name; }

InputFile::InputFile(const std::string& path)
    : path_(path), handle_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (handle_ < 0) throw Failure("Cannot open file", path);
}

InputFile::~InputFile() { ::close(static_cast<int>(handle_)); }

std::size_t InputFile::Read(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(static_cast<int>(handle_), buffer, size);
        // May be less than was asked for; 0 is the end of the file.
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw Failure("Cannot read file", path_);
    }
}

// O_EXCL refuses an existing name, so the file the destructor may delete is one this object
// created.
NewFile::NewFile(const std::string& path)
    : path_(path), handle_(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)) {
    if (handle_ < 0) throw Failure("Cannot create file", path);
}

NewFile::~NewFile() {
    // -1 means that Commit has taken the descriptor, and the file stays.
    if (handle_ < 0) return;
    ::close(static_cast<int>(handle_));
    ::unlink(path_.c_str());
}

void NewFile::Write(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(static_cast<int>(handle_), data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw Failure("Cannot write file", path_);
        }
        // write may take a part only: after 3 of 10 bytes, the loop goes on with the other 7.
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void NewFile::Commit() {
    // On failure handle_ is still set, so the destructor closes and deletes the file.
    if (::fsync(static_cast<int>(handle_)) != 0) throw Failure("Cannot write file", path_);
    const int fd = static_cast<int>(handle_);
    // Cleared before close, so that the destructor cannot close the descriptor twice; a failed
    // close therefore has to delete the file here.
    handle_ = -1;
    if (::close(fd) != 0) {
        ::unlink(path_.c_str());
        throw Failure("Cannot write file", path_);
    }
}

void CreateFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) == 0) {
        SyncFolderOf(path);
        return;
    }
    // A folder that already exists is a success; a file of that name is not.
    if (errno == EEXIST && KindOf(path) == Kind::Folder) return;
    throw Failure("Cannot create folder", path);
}

void Rename(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw Failure("Cannot replace file", to);
    SyncFolderOf(to);
}

void RemoveQuietly(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace platform::tree
