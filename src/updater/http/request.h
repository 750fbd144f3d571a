// The bytes of one GET request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "updater/http/url.h"

namespace updater::http {

// Cookies as name and value, in the order the server set them.
using Cookies = std::vector<std::pair<std::string, std::string>>;

// The request for `address`, with a Cookie header only when `cookies` holds any, and last a
// Range header: "bytes=<rangeFrom>-" when `rangeFrom` is not 0 and no `rangeLast` is given (the
// rest of a body whose first bytes are kept), "bytes=<rangeFrom>-<rangeLast>" when it is (one
// piece of a file; rangeFrom may be 0 then), none otherwise. Throws TransferError when a cookie
// holds a control byte (below 0x20, or 0x7F): the server sets cookies, and such a byte must not
// reach the wire.
std::string BuildRequest(const Address& address, const Cookies& cookies,
                         std::uint64_t rangeFrom = 0,
                         std::optional<std::uint64_t> rangeLast = std::nullopt);

}  // namespace updater::http
