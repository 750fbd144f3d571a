// Fuzzes address parsing, Location resolution and the request built from them. The input is an
// address, a Location, a cookie name and a cookie value, separated by NUL bytes. Properties: no
// failure other than TransferError; an accepted address has a host of letters, digits and
// ".-:[]" only, no control byte anywhere and a path that stops at "#"; every request head that is
// built has exactly the lines it should, so no CR or LF from the input reaches the wire.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "updater/http/request.h"
#include "updater/http/transfer_error.h"
#include "updater/http/url.h"

namespace {

using namespace updater::http;

bool IsControl(char c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

void CheckAccepted(const Address& address, const Cookies& cookies) {
    Check(!address.name.empty(), "a host to connect to");
    for (const char c : address.host) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') ||
                             std::string(".-:[]").find(c) != std::string::npos;
        Check(allowed, "a host of letters, digits and .-:[] only");
    }
    for (const char c : address.path) Check(!IsControl(c), "no control byte in the path");
    Check(!address.path.empty() && address.path[0] == '/', "the path starts with /");
    for (std::size_t i = 0; i < address.path.size(); ++i) {
        // The second byte of a double-byte character is no "#", whatever its value.
        if (IsLeadByte950(address.path[i])) {
            ++i;
        } else {
            Check(address.path[i] != '#', "the path stops at #");
        }
    }
    try {
        CheckRequestLines(BuildRequest(address, cookies));
    } catch (const TransferError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && parts.size() < 4) {
            parts.emplace_back();
        } else {
            parts.back() += static_cast<char>(data[i]);
        }
    }
    parts.resize(4);
    const Cookies cookies = {{parts[2], parts[3]}};
    try {
        const Address address = ParseAddress(parts[0]);
        CheckAccepted(address, cookies);
        CheckAccepted(ResolveLocation(address, parts[1]), cookies);
    } catch (const TransferError&) {
    }
    return 0;
}
