#include "updater/contract/entry_name.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ini/ini_file.h"
#include "platform/code_page.h"
#include "text/ascii.h"
#include "text/hex.h"
#include "updater/contract/server_layout.h"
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

// True when the name's address on the server, which stops at "#", has a "." or ".." segment,
// as it is sent or once the server has decoded its "%" escapes ("%2e%2e/x"), or an escape that
// decodes to a control byte ("%01"): "..#x" is stored as the file "..#x" but asks the server for
// the folder above. A decoded "/" or "\" ends a segment too: servers split at either once
// decoded. The text needs no walk by characters: "/" and "%" are never the second byte of a
// double-byte character, and an escape's two digits are single-byte characters.
bool AddressLeavesItsFolder(const std::string& name) {
    const std::string path = http::WirePath(name);
    // A segment as sent decodes to itself when it has no escape, so the decoded segments
    // cover the sent ones.
    std::vector<std::string> decoded(1);
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '/') {
            decoded.emplace_back();
        } else if (path[i] == '%' && i + 2 < path.size() && hex::IsHexDigit(path[i + 1]) &&
                   hex::IsHexDigit(path[i + 2])) {
            const auto byte = static_cast<unsigned char>(hex::DigitValue(path[i + 1]) * 16 +
                                                         hex::DigitValue(path[i + 2]));
            i += 2;
            if (byte < 0x20 || byte == 0x7F) return true;
            if (byte == '/' || byte == '\\') {
                decoded.emplace_back();
            } else {
                decoded.back() += static_cast<char>(byte);
            }
        } else {
            decoded.back() += path[i];
        }
    }
    return std::any_of(decoded.begin(), decoded.end(), [](const std::string& segment) {
        return segment == "." || segment == "..";
    });
}

// Why the name is one of the files or the folder that the launcher keeps in the data directory
// itself, or the name a body takes while it is fetched, or none; letter case does not count, as
// Windows compares names. "pixmap\Version.ini" is an ordinary file.
std::optional<std::string> LaunchersOwnProblem(const std::string& name) {
    // ASCII folding is enough: these names are ASCII, and a name holding a double-byte
    // character differs from them in its lead byte whatever its second byte folds to.
    const std::string folded = ascii::Lower(name);
    const std::string partial = ascii::Lower(kPartialSuffix);
    if (folded == ascii::Lower(kNewManifestName) ||
        folded == ascii::Lower(kInstalledManifestName)) {
        return "it has the name of one of the launcher's manifests";
    }
    if (folded == ascii::Lower(kPictureFolder)) {
        return std::string("it has the name of the launcher's folder ") + kPictureFolder +
               "\\, where no file can be written";
    }
    if (folded.size() >= partial.size() &&
        folded.compare(folded.size() - partial.size(), partial.size(), partial) == 0) {
        return std::string("the launcher fetches each file into its name + \"") + kPartialSuffix +
               "\" first, so it would overwrite a file of this name";
    }
    return std::nullopt;
}

// Why the manifest's line "<name>=<version>" would not read back as an entry of that name, or
// none. The manifest's reader (ini::IniFile, and the profile service) takes white space around a
// name off, ends the name at its first "=", skips a line that starts with ";" and takes a line
// that starts with "[" and holds "]" for a section header (the versions and sizes never hold
// "]"; the second byte of a double-byte character counts here, to be safe).
std::optional<std::string> ManifestLineProblem(const std::string& name) {
    if (ini::TrimProfileText(name) != name) {
        return "the name starts or ends with white space, which the manifest's reader takes off";
    }
    if (name.find('=') != std::string::npos) {
        return "the name holds \"=\": the manifest's reader would end the name there";
    }
    if (name.front() == ';') {
        return "the name starts with \";\": the manifest's reader would skip the line as a comment";
    }
    if (name.front() == '[' && name.find(']') != std::string::npos) {
        return "the name starts with \"[\" and holds \"]\": the manifest's reader would take the "
               "line for a new section, and every later entry would leave its section";
    }
    return std::nullopt;
}

// The length of code page 950 text in UTF-16 code units: one for each character.
std::size_t WideLength(const std::string& text) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < text.size(); i += platform::CharLength(text, i)) ++length;
    return length;
}

}  // namespace

bool FitsDataDirectory(const std::string& name, const std::string& dataDirectory) {
    const bool onCurrentDrive = !dataDirectory.empty() && dataDirectory[0] == '\\' &&
                                (dataDirectory.size() == 1 || dataDirectory[1] != '\\');
    const std::size_t drive = onCurrentDrive ? 2 : 0;
    return drive + WideLength(dataDirectory + name + kPartialSuffix) <= kLongestPath;
}

std::optional<std::string> EntryNameProblem(const std::string& name,
                                            const std::string& dataDirectory) {
    if (name.empty()) return "the name is empty";
    if (!HasOnlyWholeCharacters(name)) {
        return "a double-byte character of the name is not whole and valid in code page 950";
    }
    if (const std::optional<std::string> problem = ManifestLineProblem(name)) return problem;
    if (IsSeparator(name.front())) return "the name starts with a folder separator";
    if (AddressLeavesItsFolder(name)) {
        return "its address has a \".\" or \"..\" segment, also once a server decodes its "
               "\"%\" escapes, or an escape of a control byte";
    }
    if (const std::optional<std::string> problem = LaunchersOwnProblem(name)) return problem;
    if (!FitsDataDirectory(name, dataDirectory)) {
        return "its path would not fit: the launcher opens the data directory \"" + dataDirectory +
               "\" + the name + \"" + kPartialSuffix + "\", and that passes the " +
               std::to_string(kLongestPath) + " characters Windows opens";
    }
    const std::vector<std::string> components = Components(name);
    // A name ending in a separator ("a\") names a folder.
    if (components.back().empty()) return "the name ends in a folder separator";
    for (const std::string& component : components) {
        if (component == "..") return "the name has a \"..\" component";
        if (EndsInDotOrSpace(component)) {
            return "a part of the name ends in a dot or a space, which Windows drops";
        }
        if (IsDeviceName(component)) {
            return "a part of the name is a device name such as CON or NUL";
        }
        if (HasForbiddenChar(component)) {
            return "the name holds a control character or a character Windows forbids in file "
                   "names (< > \" | ? * :)";
        }
    }
    return std::nullopt;
}

bool IsUsableEntryName(const std::string& name, const std::string& dataDirectory) {
    return !EntryNameProblem(name, dataDirectory);
}

}  // namespace updater
