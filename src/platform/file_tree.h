// Files and folders named by paths with "/" between folders, whatever the system code page: the
// publishing tool's release folder and server tree. On Windows a path is UTF-8 and reaches the
// system as Unicode; on Linux its bytes are used as they are.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/files.h"

namespace platform::tree {

enum class Kind { Missing, File, Folder, Other };

// What stands at `path`, symbolic links followed.
Kind KindOf(const std::string& path);

// The names in a folder, without "." and "..", in no particular order. Throws FileError.
std::vector<std::string> FolderNames(const std::string& path);

// The name a file of the server tree gets for a code page 950 name, as the update server is
// asked for it: on Linux the bytes as they are (a web server there maps a request's bytes to
// the file of that name); on Windows the same characters (a web server there reads the request
// in the system code page).
std::string NameForCodePage950(const std::string& name);

// A file open for reading from its start; closed on every path out.
class InputFile {
  public:
    // Throws FileError.
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Reads up to `size` bytes; 0 at the end. Throws FileError.
    std::size_t Read(char* buffer, std::size_t size);

  private:
    std::string path_;
    std::intptr_t handle_;
};

// The whole content of a file. Throws FileError.
std::string ReadFile(const std::string& path);

// A file made by this object, for writing; removed again unless Commit() succeeded.
class NewFile {
  public:
    // Creates `path`, which must not exist yet. Throws FileError (an existing file included).
    explicit NewFile(const std::string& path);
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // Throws FileError.
    void Write(const char* data, std::size_t size);
    // Writes everything through to the disk and closes the file, which then stays. Throws
    // FileError.
    void Commit();

  private:
    std::string path_;
    std::intptr_t handle_;
};

// Creates a folder; one that exists already is fine. Throws FileError.
void CreateFolder(const std::string& path);

// Puts `from` in the place of `to` in one step, replacing any file there, and writes the change
// through to the disk. Throws FileError.
void Rename(const std::string& from, const std::string& to);

// Removes a file; a failure is not reported.
void RemoveQuietly(const std::string& path);

}  // namespace platform::tree
