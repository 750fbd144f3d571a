// Fuzzes the entry names of a manifest. Properties of every usable name: it stays inside the data
// directory (not empty, no leading or trailing separator, no ":" and no ".." component, walked as
// code page 950 text whose every double-byte character is whole); no component is a device name
// or ends in a dot or a space; it is none of the launcher's own files (the manifests, the folder
// pixmap, a name ending in ".partial", in any letter case); its path after a data directory fits
// what Windows opens; and what it puts on the wire is a refused address or a well-formed request
// for a file under /listen/Calvenor/ with no control byte and no "." or ".." segment, also once a
// server has decoded its "%" escapes; and its manifest lines read back as the name itself. A name
// is refused exactly when the verdict gives a reason.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "ini/ini_file.h"
#include "text/ascii.h"
#include "text/hex.h"
#include "updater/contract/entry_name.h"
#include "updater/http/request.h"
#include "updater/http/transfer_error.h"
#include "updater/http/url.h"

namespace {

using namespace updater::http;

const std::string kPrefix = "/listen/Calvenor/";
const std::string kDataDirectory = "C:\\Users\\player\\AppData\\Roaming\\Calvenor\\";

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Windows opens a device for these, whatever follows a dot, and with spaces before the dot.
bool IsDevice(const std::string& component) {
    std::string base = ascii::Lower(component.substr(0, component.find('.')));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (const char* device : {"con", "prn", "aux", "nul", "conin$", "conout$"}) {
        if (base == device) return true;
    }
    return base.size() == 4 && (base.compare(0, 3, "com") == 0 || base.compare(0, 3, "lpt") == 0) &&
           base[3] >= '1' && base[3] <= '9';
}

// The segments of a request path once a server has decoded its "%XX" escapes, once: split at
// "/" and at an escaped "/" or "\\" (a "\\" as sent is the second byte of a double-byte
// character).
std::vector<std::string> DecodedSegments(const std::string& path) {
    std::vector<std::string> segments(1);
    for (std::size_t i = 0; i < path.size(); ++i) {
        char byte = path[i];
        if (byte == '%' && i + 2 < path.size() && hex::IsHexDigit(path[i + 1]) &&
            hex::IsHexDigit(path[i + 2])) {
            byte =
                static_cast<char>(hex::DigitValue(path[i + 1]) * 16 + hex::DigitValue(path[i + 2]));
            i += 2;
            if (byte == '\\') byte = '/';
        }
        if (byte == '/') {
            segments.emplace_back();
        } else {
            segments.back() += byte;
        }
    }
    return segments;
}

bool IsTrail(unsigned char byte) {
    return (byte >= 0x40 && byte <= 0x7E) || (byte >= 0xA1 && byte <= 0xFE);
}

// The components of `name` between "\" and "/", read as code page 950.
std::vector<std::string> Components(const std::string& name) {
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < name.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(name[i]);
        if (IsLeadByte950(name[i])) {
            Check(i + 1 < name.size() && IsTrail(static_cast<unsigned char>(name[i + 1])),
                  "every double-byte character is whole");
            parts.back() += name.substr(i++, 2);
        } else if (byte == '\\' || byte == '/') {
            parts.emplace_back();
        } else {
            Check(byte != ':', "no : in the name");
            parts.back() += name[i];
        }
    }
    return parts;
}

void CheckWire(const std::string& name) {
    Address address;
    try {
        address = ParseAddress("http://update.example" + kPrefix + name);
    } catch (const TransferError&) {
        return;  // a failed transfer: nothing is sent
    }
    Check(address.path.compare(0, kPrefix.size(), kPrefix) == 0, "asked for under the prefix");
    const std::string tail = address.path.substr(kPrefix.size());
    for (std::size_t start = 0;;) {
        const std::size_t slash = tail.find('/', start);
        const std::string segment = tail.substr(start, slash - start);
        Check(segment != "." && segment != "..", "no . or .. segment on the wire");
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    for (const char c : address.path) {
        Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "no control byte on the wire");
    }
    for (const std::string& segment : DecodedSegments(tail)) {
        Check(segment != "." && segment != "..", "no . or .. segment once decoded");
        for (const char c : segment) {
            Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F,
                  "no control byte once decoded");
        }
    }
    CheckRequestLines(BuildRequest(address, {}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> problem = updater::EntryNameProblem(name, kDataDirectory);
    Check(updater::IsUsableEntryName(name, kDataDirectory) == !problem,
          "a name is usable exactly when it has no problem");
    if (problem) {
        Check(!problem->empty(), "a refusal says why");
        return 0;
    }
    // The name's lines in the manifest, as the publisher writes them, read back as that name.
    const ini::IniFile manifest("[Version]\r\n" + name + "=sha256:" + std::string(64, '0') +
                                "\r\n[Size]\r\n" + name + "=1\r\n");
    Check(manifest.EntryNames("Version") == std::vector<std::string>{name},
          "a usable name reads back from its manifest line as itself");
    Check(manifest.Value("Size", name, "") == "1", "its size reads back under its name");
    Check(!name.empty() && name[0] != '\\' && name[0] != '/', "no leading separator");
    const std::vector<std::string> components = Components(name);
    Check(!components.back().empty(), "no trailing separator");
    for (const std::string& component : components) {
        Check(component != "..", "no .. component");
        Check(!IsDevice(component), "no device name");
        Check(component.empty() || (component.back() != '.' && component.back() != ' '),
              "no component ending in a dot or a space");
    }
    const std::string lower = ascii::Lower(name);
    Check(lower != "version.ini" && lower != "versioninfo.ini" && lower != "pixmap" &&
              !EndsWith(lower, ".partial"),
          "none of the launcher's own files");
    // Every character, single- or double-byte, is one UTF-16 code unit of the path.
    std::size_t characters = kDataDirectory.size() + 8;
    for (std::size_t i = 0; i < name.size(); i += IsLeadByte950(name[i]) ? 2 : 1) ++characters;
    Check(characters <= 259, "the path fits what Windows opens");
    CheckWire(name);
    return 0;
}
