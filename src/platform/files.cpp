/*
 * Words file failures, reads whole files and replaces a file through a temporary one. Commit()
 * closes the temporary file, then renames it over the target. After a failed rename written_ stays
 * set, so a retry only renames.
 */
#include "platform/files.h"

#include <utility>

#include "platform/code_page.h"
#include "platform/internal/file_failure.h"

namespace platform {

std::string FilePath::Utf8() const {
    return spelling_ == Spelling::SystemCodePage ? SystemTextToUtf8(text_) : text_;
}

FileError LastFileError(const std::string& what, const FilePath& path) {
    // Fetched first, since building the message could itself change the system's last error.
    const FileFailure failure = LastFileFailure(path);
    return FileError(what + " \"" + path.Utf8() + "\". " + failure.reason, failure.heldByAnother);
}

std::string ReadFile(const FilePath& path) {
    InputFile file(path);
    std::string content;
    char buffer[65536];
    while (const std::size_t got = file.Read(buffer, sizeof(buffer))) content.append(buffer, got);
    return content;
}

void OutputFile::Close() {
    handle_.reset();
    // Clearing the flag keeps a second Close() from deleting a newer file there.
    if (std::exchange(removeOnClose_, false)) RemoveFileQuietly(path_);
}

FileReplacement::FileReplacement(FilePath target, FilePath temporary, OutputFile::Mode mode)
    : target_(std::move(target)), file_(std::move(temporary), mode) {}

void FileReplacement::Commit(const std::string& failure) {
    if (!written_) {
        file_.Commit();
        written_ = true;
    }
    if (!ReplaceFileAtomically(file_.Path(), target_)) throw LastFileError(failure, target_);
    done_ = true;
}

void FileReplacement::Keep() {
    file_.Close();
    // Stops the destructor's Discard() from removing the kept file.
    done_ = true;
}

void FileReplacement::Discard() {
    file_.Close();
    if (!done_) RemoveFileQuietly(file_.Path());
    done_ = true;
}

}  // namespace platform
