// Files and folders, named by Windows-style paths ("\" between folders) in the system code page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace platform {

// A file that cannot be opened or written. The message (UTF-8) names the full path and the
// system's reason, e.g. `Cannot create file "C:\x\a.dll". Access is denied`.
class FileError : public std::runtime_error {
  public:
    explicit FileError(const std::string& message, bool heldByAnother = false)
        : std::runtime_error(message), heldByAnother_(heldByAnother) {}

    // True when another program had the file open or locked (a game still ending, a virus
    // scanner, a backup): the same step may work a moment later.
    bool HeldByAnother() const { return heldByAnother_; }

  private:
    bool heldByAnother_;
};

// The FileError for the system's last error: `<what> "<path>". <reason>`.
FileError LastFileError(const std::string& what, const std::string& path);

// A file open for writing by this process alone; closed on every path out.
class OutputFile {
  public:
    enum class Mode {
        // Holds a file's place while its new contents are prepared beside it: an existing file
        // is opened as it stands; a missing one is created empty and removed again when it is
        // closed, and on Windows also when the process dies first.
        HoldPlace,
        // Created, or emptied when present.
        Truncate,
    };

    // Opens `path` with no sharing: no other opener may read, write or delete it meanwhile.
    // Throws FileError when it cannot be opened.
    OutputFile(const std::string& path, Mode mode);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Throws FileError when the data cannot be written.
    void Write(const char* data, std::size_t size);
    // Empties the file and writes from its start again.
    void Truncate();
    // Writes everything through to the disk, then closes the file. Throws FileError.
    void Commit();
    // Closes the file (removing a place holder it created); nothing is reported.
    void Close();

  private:
    std::string path_;
    std::intptr_t handle_;
    bool removeOnClose_ = false;
};

bool IsDirectory(const std::string& path);
// True for an existing file; a folder does not count.
bool IsFile(const std::string& path);

// Creates one folder level. A failure is not reported: it shows when a file inside is written.
void CreateDirectoryQuietly(const std::string& path);

// Replaces `to` by `from` in one step that a crash cannot leave half done, flushed to disk
// before it returns. Returns false when nothing was moved (for example `from` is missing).
bool ReplaceFileAtomically(const std::string& from, const std::string& to);

// Deletes a file; a failure is not reported.
void DeleteFileQuietly(const std::string& path);

}  // namespace platform
