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

// Splits an "http://" address. Throws TransferError for any other scheme (https included), a
// host that is not a DNS name, an IPv4 address or a bracketed IPv6 address (see host.h), a bad
// port, or a control byte (below 0x20, or 0x7F) anywhere in the text. An address it returns
// never holds a control byte, so none can reach the request.
Address ParseAddress(const std::string& address);

// The address a redirect's Location leads to from `current`: an absolute "http://" address, an
// absolute path ("/x", same host) or a path relative to the folder of the current path ("x").
// Throws TransferError for https, any other scheme, an empty Location, or one that holds a
// control byte or a host that ParseAddress refuses.
Address ResolveLocation(const Address& current, const std::string& location);

// A path as it goes on the wire: "\" becomes "/" (the second byte of a double-byte character
// stays as it is) and the text stops at "#". Nothing is percent-encoded.
std::string WirePath(const std::string& text);

// The request target of a path as the launcher writes it: its WirePath, with a "/" put in front
// where it has none. Throws TransferError when the path holds a control byte (below 0x20, or
// 0x7F).
std::string RequestPath(const std::string& text);

// The address written out again, for messages.
std::string ToString(const Address& address);

}  // namespace updater::http
