// What the system says about a failed file call, for LastFileError (platform/files.cpp), which
// words the message the same way on every system. Each system defines it in its files.cpp.
#pragma once

#include <string>

#include "platform/files.h"

namespace platform {

struct FileFailure {
    std::string reason;  // the system's text (UTF-8), without a full stop at its end
    bool heldByAnother;  // see FileError::HeldByAnother
};

// The calling thread's last error (GetLastError(), errno), read at once after a call on `path`
// failed.
FileFailure LastFileFailure(const FilePath& path);

}  // namespace platform
