// http addresses as the update server is addressed: "http://" + host[:port] + path, where the
// path is 8-bit text of the system code page and may hold "\" between folders.
#pragma once

#include <cstdint>
#include <string>

namespace updater::http {

struct Address {
    // The host as written in the address, with ":port" when it has one: the Host header.
    std::string host;
    // The host name or numeric address to connect to, without port (and without the brackets
    // of an IPv6 literal).
    std::string name;
    std::uint16_t port = 80;
    // The request target: starts with "/", "\" turned into "/", no percent-encoding, no "#...".
    std::string path;
};

// Splits an "http://" address. Throws TransferError for any other scheme (https included), an
// empty host or a bad port.
Address ParseAddress(const std::string& address);

// The address a redirect's Location leads to from `current`: an absolute "http://" address, an
// absolute path ("/x", same host) or a path relative to the folder of the current path ("x").
// Throws TransferError for https, any other scheme or an empty Location.
Address ResolveLocation(const Address& current, const std::string& location);

// The address written out again, for messages.
std::string ToString(const Address& address);

}  // namespace updater::http
