// Fuzzes the entry names of a manifest. Properties of every usable name: it stays inside the data
// directory (not empty, no leading separator, no ":" and no ".." component, walked as code page
// 950 text whose every double-byte character is whole); and what it puts on the wire is a
// refused address or a well-formed request for a file under /listen/Calvenor/ with no control
// byte and no "." or ".." segment.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "updater/entry_name.h"
#include "updater/http/request.h"
#include "updater/http/transfer_error.h"
#include "updater/http/url.h"

namespace {

using namespace updater::http;

const std::string kPrefix = "/listen/Calvenor/";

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
    CheckRequestLines(BuildRequest(address, {}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    if (!updater::IsUsableEntryName(name)) return 0;
    Check(!name.empty() && name[0] != '\\' && name[0] != '/', "no leading separator");
    for (const std::string& component : Components(name)) {
        Check(component != "..", "no .. component");
    }
    CheckWire(name);
    return 0;
}
