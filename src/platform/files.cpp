#include "platform/files.h"

#include "platform/code_page.h"
#include "platform/internal/file_failure.h"

namespace platform {

FileError LastFileError(const std::string& what, const std::string& path) {
    const FileFailure failure = LastFileFailure(path);
    return FileError(what + " \"" + SystemTextToUtf8(path) + "\". " + failure.reason,
                     failure.heldByAnother);
}

}  // namespace platform
