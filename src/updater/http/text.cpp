/*
 * Tests and trims strings for the cookie, header and request code.
 */
#include "updater/http/text.h"

#include <algorithm>

#include "text/ascii.h"

namespace updater::http {

bool HasControlByte(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes.
        const unsigned char byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

bool StartsWithNoCase(const std::string& text, const std::string& lowerPrefix) {
    return text.size() >= lowerPrefix.size() &&
           ascii::Lower(text.substr(0, lowerPrefix.size())) == lowerPrefix;
}

std::string Trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    // Text of blanks alone ends here, as substr would throw at npos.
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace updater::http
