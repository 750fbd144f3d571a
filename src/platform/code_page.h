// Text of the system's 8-bit code page: file names, manifest text, addresses.
#pragma once

#include <string>

namespace platform {

// True when `byte` starts a double-byte character of the system code page. Walking 8-bit text
// must step over such a character whole: its second byte may look like "\" or "]".
bool IsLeadByte(unsigned char byte);

// `text` in UTF-8, for messages.
std::string SystemTextToUtf8(const std::string& text);

// Length in bytes of the character that starts at `text[pos]`.
inline std::size_t CharLength(const std::string& text, std::size_t pos) {
    return IsLeadByte(static_cast<unsigned char>(text[pos])) && pos + 1 < text.size() ? 2 : 1;
}

}  // namespace platform
