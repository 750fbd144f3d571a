// Windows-style paths on a POSIX file system.
#pragma once

#include <string>

#include "platform/code_page.h"

namespace platform {

// Turns every "\" into "/", stepping over double-byte characters, so that the Windows-style
// paths of the portable code name the same files here.
inline std::string NativePath(const std::string& path) {
    std::string native = path;
    for (std::size_t i = 0; i < native.size(); i += CharLength(native, i)) {
        if (native[i] == '\\') native[i] = '/';
    }
    return native;
}

}  // namespace platform
