// Files and folders: the one set of file operations of the launcher and the publishing tool.
// Each system defines them in its own files.cpp; what is the same everywhere (the wording of
// failures, reading a whole file, replacing a file by renaming) is in platform/files.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/scoped_handle.h"

namespace platform {

// A path as its caller spells it. The launcher spells paths as a Windows program of its players
// does: 8-bit text in the system code page (code page 950) with "\" between folders, also where
// it is built for Linux. The publishing tool spells them in UTF-8 with "/" between folders,
// whatever the system code page: on Windows they reach the system as Unicode, on Linux their
// bytes are used as they are.
class FilePath {
  public:
    enum class Spelling { SystemCodePage, Utf8 };

    FilePath(std::string text, Spelling spelling) : text_(std::move(text)), spelling_(spelling) {}

    const std::string& Text() const { return text_; }
    Spelling spelling() const { return spelling_; }
    // The path in UTF-8, for messages.
    std::string Utf8() const;

  private:
    std::string text_;
    Spelling spelling_;
};

inline FilePath CodePagePath(std::string text) {
    return {std::move(text), FilePath::Spelling::SystemCodePage};
}
inline FilePath Utf8Path(std::string text) { return {std::move(text), FilePath::Spelling::Utf8}; }

// The name a file of the server tree gets for a code page 950 name, as the update server is
// asked for it: on Linux the bytes as they are (a web server there maps a request's bytes to
// the file of that name); on Windows the same characters in UTF-8 (a web server there reads the
// request in the system code page).
std::string NameForCodePage950(const std::string& name);

// True when the system takes the code page names `a` and `b` (names or relative paths of the
// data directory, as the launcher spells them) for one file: equal but for the letter case of
// any letter, by the file system's own rule (ordinal, case ignored): "Ａ.dat" and "ａ.dat" are
// one file, as are "Σ" and "σ", not only ASCII letters.
bool SameFileName(const std::string& a, const std::string& b);

// A file or folder that cannot be opened, read, written, made or replaced. The message (UTF-8)
// names the full path and the system's reason, e.g.
// `Cannot create file "C:\x\a.dll". Access is denied`.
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

// The FileError for the system's last error after a call on `path` failed:
// `<what> "<path>". <reason>`.
FileError LastFileError(const std::string& what, const FilePath& path);

enum class FileKind { Missing, File, Folder, Other };

// What stands at `path`, symbolic links followed.
FileKind KindOf(const FilePath& path);

// The size in bytes of the file at `path` (64 bits in every build: files over 4 GiB count
// right); none when no file stands there or it cannot be looked at.
std::optional<std::uint64_t> FileSize(const FilePath& path);

// The names in a folder, spelled as `path` is, without "." and "..", in no particular order.
// Throws FileError.
std::vector<std::string> FolderNames(const FilePath& path);

// Creates a folder; one that exists already is fine. Throws FileError.
void CreateFolder(const FilePath& path);

// A file open for reading from its start, shared with other readers only; closed on every path
// out.
class InputFile {
  public:
    // Throws FileError.
    explicit InputFile(FilePath path);

    // Reads up to `size` bytes; 0 at the end. Throws FileError.
    std::size_t Read(char* buffer, std::size_t size);

  private:
    FilePath path_;
    ScopedFile handle_;
};

// The whole content of a file. Throws FileError.
std::string ReadFile(const FilePath& path);

// A file open for writing by this process alone: no other opener may read, write or delete it
// meanwhile (Windows; POSIX has no share modes, and there the file is open to others as usual).
// Closed on every path out.
class OutputFile {
  public:
    enum class Mode {
        // Holds a file's place while its new contents are prepared beside it: an existing file
        // is opened as it stands; a missing one is created empty and removed again when it is
        // closed, and on Windows also when the process dies first.
        HoldPlace,
        // Created, or emptied when present.
        Truncate,
        // Created when missing; an existing file is kept as it stands and written on from its
        // end.
        Append,
        // Created; an existing file is a failure.
        CreateNew,
        // Created, readable and writable by its owner only (POSIX mode 0600; on Windows a
        // protected access list that grants the file's owner alone): for a secret such as a
        // private key. An existing file is a failure.
        CreateOwnerOnly,
    };

    // Throws FileError when the file cannot be opened.
    OutputFile(FilePath path, Mode mode);
    ~OutputFile() { Close(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const FilePath& Path() const { return path_; }

    // Throws FileError when the data cannot be written.
    void Write(const char* data, std::size_t size);
    // Writes at byte `offset` (past the end, the file grows; the bytes between are zeros), and
    // reads up to `size` bytes from `offset` (0 at or past the end): the calls of a file built
    // out of order. Where the next Write() goes after them is not defined. Throws FileError.
    void WriteAt(std::uint64_t offset, const char* data, std::size_t size);
    std::size_t ReadAt(std::uint64_t offset, char* buffer, std::size_t size);
    // The file's size in bytes now. Throws FileError.
    std::uint64_t Size();
    // Empties the file and writes from its start again. Throws FileError.
    void Truncate();
    // Cuts the file to its first `size` bytes (64 bits in every build), keeping them as they
    // are. Where the next Write() goes afterwards is not defined. Throws FileError.
    void CutTo(std::uint64_t size);
    // Writes everything through to the disk, then closes the file as Close() does. Throws
    // FileError, also when the system reports a failure on closing it.
    void Commit();
    // Closes the file (removing a place holder it created); nothing is reported. Nothing is
    // done when it is closed already.
    void Close();

  private:
    FilePath path_;
    ScopedFile handle_;
    bool removeOnClose_ = false;
};

// Puts `from` in the place of `to` in one step that a crash cannot leave half done, replacing
// any file there, and writes the change through to the disk before it returns. Returns false
// when nothing was moved (`from` is missing, say); LastFileError then tells why.
bool ReplaceFileAtomically(const FilePath& from, const FilePath& to);

// Removes a file; a failure is not reported.
void RemoveFileQuietly(const FilePath& path);

// Gives the file `existing` the second name `link` (a hard link: one content under both names,
// no byte copied). Returns false when none was made (the file system has no hard links, `link`
// exists, the two are on different volumes, say); LastFileError then tells why.
bool MakeHardLink(const FilePath& existing, const FilePath& link);

// New content for the file `target`, written beside it to the file `temporary`, which takes the
// target's place only through Commit(). On every other way out (an exception, Discard()) the
// temporary file is removed and the target stays as it was.
class FileReplacement {
  public:
    // Opens `temporary` with `mode`: Truncate or CreateNew for new content from its first byte,
    // Append to go on with content an earlier one kept (Keep()). Throws FileError.
    FileReplacement(FilePath target, FilePath temporary, OutputFile::Mode mode);
    ~FileReplacement() { Discard(); }
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // The temporary file, to write the new content into.
    OutputFile& File() { return file_; }

    // Writes the content through to the disk and closes it (once), then replaces the target by
    // it. A failure throws FileError; one of the replacement is worded `<failure> "<target>".
    // <reason>` and keeps the content, so that Commit() may be called again.
    void Commit(const std::string& failure);

    // Closes and removes the temporary file now, unless it has taken the target's place.
    void Discard();

    // Closes the temporary file and leaves it where it is, for a later FileReplacement of the
    // same target to go on with (OutputFile::Mode::Append): the target stays as it was.
    void Keep();

  private:
    FilePath target_;
    OutputFile file_;
    bool written_ = false;
    bool done_ = false;
};

}  // namespace platform
