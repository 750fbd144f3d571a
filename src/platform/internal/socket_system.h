// The system calls behind TcpConnection, whose logic (the connection loop and the
// messages) is written once in platform/socket.cpp. Each system defines these in its own
// socket.cpp. None of them throws: each answers 0 when the call succeeded, kPending when it
// could not finish at once, or the system's own error code (errno, or a Winsock error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/scoped_handle.h"

namespace platform::sockets {

using Handle = ScopedSocket::Handle;

// The answer of a call on a non-blocking socket that could not finish at once. System error
// codes are positive.
inline constexpr int kPending = -1;

// One address a name look-up returned, as the system's connect call takes it.
struct SocketAddress {
    int family = 0;
    int type = 0;
    int protocol = 0;
    std::vector<unsigned char> bytes;  // the system's socket address structure
};

// The TCP addresses of `host` (a name or a numeric address) at `port`, in the order to try
// them. The look-up is one blocking call; with `numericOnly` it only reads a numeric address,
// at once, and fails for a name. Its error codes are described by LookUpErrorText.
int LookUp(const std::string& host, std::uint16_t port, bool numericOnly,
           std::vector<SocketAddress>& addresses);
std::string LookUpErrorText(int error);

// LookUp through the system's getaddrinfo and freeaddrinfo, which take and give the same
// addrinfo structure on every system: a TCP look-up of any address family (family 0), with
// `flags` (AI_NUMERICHOST or none).
template <typename AddressInfo, typename GetAddressInfo, typename FreeAddressInfo>
int LookUpWith(GetAddressInfo getAddressInfo, FreeAddressInfo freeAddressInfo, int streamType,
               int tcpProtocol, int flags, const std::string& host, std::uint16_t port,
               std::vector<SocketAddress>& addresses) {
    AddressInfo hints{};
    hints.ai_flags = flags;
    hints.ai_socktype = streamType;
    hints.ai_protocol = tcpProtocol;
    AddressInfo* list = nullptr;
    if (const int error =
            getAddressInfo(host.c_str(), std::to_string(port).c_str(), &hints, &list)) {
        return error;
    }
    for (const AddressInfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(entry->ai_addr);
        addresses.push_back({entry->ai_family,
                             entry->ai_socktype,
                             entry->ai_protocol,
                             {bytes, bytes + entry->ai_addrlen}});
    }
    freeAddressInfo(list);
    return 0;
}

// The system's text for an error code of the other calls.
std::string ErrorText(int error);

// Opens a non-blocking TCP socket for `address` into `socket`, not inherited by programs started
// later. A socket opened but not made non-blocking stays in `socket`, to be closed by it.
int Open(const SocketAddress& address, ScopedSocket& socket);

// Starts connecting `socket` to `address`: 0 when connected at once, else kPending or an error.
int StartConnect(Handle socket, const SocketAddress& address);
// Waits at most `waitMs` for the connection attempt to end: 0 when connected, kPending when
// still under way, or the error that ended it (refused, unreachable, ...).
int WaitConnected(Handle socket, int waitMs);

// One socket of WaitAny: the socket, whether to wait for writing (else for reading), and
// whether it was found able to go on (readable, writable or failed).
struct Readiness {
    Handle socket;
    bool forWriting = false;
    bool ready = false;
};
// Waits at most `waitMs` (at least 0) until one of `sockets` is ready, and marks each that is:
// 0 when one is, kPending when the time ran out, or an error. `sockets` is not empty.
int WaitAny(std::vector<Readiness>& sockets, int waitMs);

// Sends or receives what can be moved at once, at least one byte, and sets `moved`; 0 received
// bytes mean that the server closed the connection in order.
int SendSome(Handle socket, const char* data, std::size_t size, std::size_t& moved);
int ReceiveSome(Handle socket, char* buffer, std::size_t size, std::size_t& moved);

}  // namespace platform::sockets
