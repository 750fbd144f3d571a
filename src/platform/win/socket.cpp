#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>

#include "platform/internal/socket_system.h"
#include "platform/win/system_error.h"

namespace platform::sockets {
namespace {

// Winsock in use by this program, which WSACleanup ends: the handle is only "started or not".
struct WinsockKind {
    using Handle = bool;
    static Handle None() { return false; }
    static void Release(Handle) { WSACleanup(); }
};

// Starts Winsock once, on first use; it is cleaned up when the program ends. Returns 0, or the
// error that kept it from starting.
int StartWinsock() {
    static WSADATA data{};
    static const int error = WSAStartup(MAKEWORD(2, 2), &data);
    static const Scoped<WinsockKind> session(error == 0);
    return error;
}

SOCKET AsSocket(Handle socket) { return static_cast<SOCKET>(socket); }

timeval Timeval(int waitMs) {
    timeval value{};
    value.tv_sec = waitMs / 1000;
    value.tv_usec = (waitMs % 1000) * 1000;
    return value;
}

// Waits for `socket` in `readable`, `writable` or `failed` (those not null), at most `waitMs`
// (without end when negative): 0 when it is in one, kPending when the time ran out, else the
// Winsock error.
int Select(Handle socket, fd_set* readable, fd_set* writable, fd_set* failed, int waitMs) {
    for (fd_set* set : {readable, writable, failed}) {
        if (set == nullptr) continue;
        FD_ZERO(set);
        FD_SET(AsSocket(socket), set);
    }
    timeval wait = Timeval(waitMs);
    const int ready = select(0, readable, writable, failed, waitMs < 0 ? nullptr : &wait);
    if (ready == SOCKET_ERROR) return WSAGetLastError();
    return ready > 0 ? 0 : kPending;
}

// The result of a send or receive: 0 with `moved` set, kPending, or the Winsock error.
int Moved(int result, std::size_t& moved) {
    if (result != SOCKET_ERROR) {
        moved = static_cast<std::size_t>(result);
        return 0;
    }
    const int error = WSAGetLastError();
    return error == WSAEWOULDBLOCK ? kPending : error;
}

int Piece(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

int LookUp(const std::string& host, std::uint16_t port, bool numericOnly,
           std::vector<SocketAddress>& addresses) {
    if (const int error = StartWinsock()) return error;
    return LookUpWith<addrinfo>(getaddrinfo, freeaddrinfo, SOCK_STREAM, IPPROTO_TCP,
                                numericOnly ? AI_NUMERICHOST : 0, host, port, addresses);
}

std::string LookUpErrorText(int error) { return ErrorText(error); }

// "Winsock error 10061 (No connection could be made ...)", the text in English when the system
// has it, so that messages read the same everywhere.
std::string ErrorText(int error) {
    const std::string text =
        SystemErrorText(static_cast<DWORD>(error), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    return "Winsock error " + std::to_string(error) + (text.empty() ? "" : " (" + text + ")");
}

int Open(const SocketAddress& address, ScopedSocket& socket) {
    if (const int error = StartWinsock()) return error;
    socket.reset(static_cast<Handle>(::socket(address.family, address.type, address.protocol)));
    if (!socket) return WSAGetLastError();
    u_long nonBlocking = 1;
    return ioctlsocket(AsSocket(socket.get()), FIONBIO, &nonBlocking) == 0 ? 0 : WSAGetLastError();
}

int StartConnect(Handle socket, const SocketAddress& address) {
    if (connect(AsSocket(socket), reinterpret_cast<const sockaddr*>(address.bytes.data()),
                static_cast<int>(address.bytes.size())) == 0) {
        return 0;
    }
    const int error = WSAGetLastError();
    return error == WSAEWOULDBLOCK ? kPending : error;
}

int WaitConnected(Handle socket, int waitMs) {
    fd_set writable;
    fd_set failed;
    if (const int waited = Select(socket, nullptr, &writable, &failed, waitMs)) return waited;
    int error = 0;
    int length = sizeof error;
    if (getsockopt(AsSocket(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                   &length) != 0) {
        return WSAGetLastError();
    }
    // Winsock reports a refused attempt in the failed set, at times with no error kept for it.
    return error == 0 && FD_ISSET(AsSocket(socket), &failed) ? WSAECONNREFUSED : error;
}

// select() with three sets; a connection attempt that failed shows in the failed set only.
int WaitAny(std::vector<Readiness>& sockets, int waitMs) {
    fd_set readable;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (const Readiness& socket : sockets) {
        FD_SET(AsSocket(socket.socket), socket.forWriting ? &writable : &readable);
        FD_SET(AsSocket(socket.socket), &failed);
    }
    timeval wait = Timeval(waitMs);
    const int ready = select(0, &readable, &writable, &failed, &wait);
    if (ready == SOCKET_ERROR) return WSAGetLastError();
    if (ready == 0) return kPending;
    for (Readiness& socket : sockets) {
        const SOCKET handle = AsSocket(socket.socket);
        socket.ready =
            FD_ISSET(handle, &readable) || FD_ISSET(handle, &writable) || FD_ISSET(handle, &failed);
    }
    return 0;
}

int SendSome(Handle socket, const char* data, std::size_t size, std::size_t& moved) {
    return Moved(send(AsSocket(socket), data, Piece(size), 0), moved);
}

int ReceiveSome(Handle socket, char* buffer, std::size_t size, std::size_t& moved) {
    return Moved(recv(AsSocket(socket), buffer, Piece(size), 0), moved);
}

}  // namespace platform::sockets
