#include "updater/entry_name.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "platform/code_page.h"
#include "text/ascii.h"
#include "updater/http/url.h"

namespace updater {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Splits at "\" and "/", stepping over double-byte characters so that a second byte of 0x5C
// is not taken for a separator, as Windows does when it converts the name.
std::vector<std::string> Components(const std::string& name) {
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t length = platform::CharLength(name, i);
        if (length == 1 && IsSeparator(name[i])) {
            parts.emplace_back();
        } else {
            parts.back().append(name, i, length);
        }
        i += length;
    }
    return parts;
}

std::string UpperAscii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), ascii::ToUpper);
    return text;
}

// Windows opens a device instead of a file for these names, whatever extension follows.
bool IsDeviceName(const std::string& component) {
    static constexpr std::array<std::string_view, 24> kDevices = {
        "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3",   "COM4",
        "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2",   "LPT3",
        "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9", "CONIN$", "CONOUT$"};
    std::string base = UpperAscii(component.substr(0, component.find('.')));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    return std::find(kDevices.begin(), kDevices.end(), base) != kDevices.end();
}

bool HasForbiddenChar(const std::string& component) {
    for (std::size_t i = 0; i < component.size();) {
        const std::size_t length = platform::CharLength(component, i);
        const unsigned char c = static_cast<unsigned char>(component[i]);
        if (length == 1 &&
            (c < 0x20 || std::string_view("<>\"|?*:").find(c) != std::string_view::npos)) {
            return true;
        }
        i += length;
    }
    return false;
}

bool EndsInDotOrSpace(const std::string& component) {
    if (component.empty()) return false;
    const char last = component.back();
    // A double-byte character's second byte is never "." or " " in the code pages used here.
    return last == '.' || last == ' ';
}

// True when every double-byte character is whole and valid in code page 950: its lead byte is
// followed by a trail byte from 0x40 to 0x7E or from 0xA1 to 0xFE. Any other byte after a lead
// byte (a carriage return, say) names no character, and the walks over the name would step
// over it unseen.
bool HasOnlyWholeCharacters(const std::string& name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (!platform::IsLeadByte(static_cast<unsigned char>(name[i]))) continue;
        if (++i == name.size()) return false;
        const unsigned char trail = static_cast<unsigned char>(name[i]);
        if (!((trail >= 0x40 && trail <= 0x7E) || (trail >= 0xA1 && trail <= 0xFE))) return false;
    }
    return true;
}

// True when the name's address on the server, which stops at "#", has a "." or ".." segment:
// "..#x" is stored as the file "..#x" but asks the server for the folder above.
bool AddressLeavesItsFolder(const std::string& name) {
    const std::string path = http::WirePath(name);
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        const std::string segment = path.substr(start, slash - start);
        if (segment == "." || segment == "..") return true;
        if (slash == std::string::npos) return false;
        start = slash + 1;
    }
}

}  // namespace

bool IsUsableEntryName(const std::string& name) {
    if (name.empty() || IsSeparator(name.front()) || !HasOnlyWholeCharacters(name) ||
        AddressLeavesItsFolder(name)) {
        return false;
    }
    for (const std::string& component : Components(name)) {
        if (component == ".." || EndsInDotOrSpace(component) || IsDeviceName(component) ||
            HasForbiddenChar(component)) {
            return false;
        }
    }
    return true;
}

}  // namespace updater
