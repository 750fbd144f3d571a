#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <utility>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

std::string Endpoint(const std::string& host, std::uint16_t port) {
    return host + ":" + std::to_string(port);
}

// "Winsock error 10061 (No connection could be made ...)", the text in English when the system
// has it, so that logs read the same everywhere.
std::string ErrorText(int error) {
    std::string text = "Winsock error " + std::to_string(error);
    char* message = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
        reinterpret_cast<char*>(&message), 0, nullptr);
    if (length > 0 && message != nullptr) {
        std::string system(message, length);
        while (!system.empty() && (system.back() == '\r' || system.back() == '\n' ||
                                   system.back() == ' ' || system.back() == '.')) {
            system.pop_back();
        }
        text += " (" + system + ")";
    }
    if (message != nullptr) LocalFree(message);
    return text;
}

// Winsock is started once, on first use, and cleaned up when the program ends.
class WinsockSession {
  public:
    WinsockSession() {
        WSADATA data{};
        const int result = WSAStartup(MAKEWORD(2, 2), &data);
        if (result != 0) throw NetworkError("cannot start Winsock: " + ErrorText(result));
    }
    ~WinsockSession() { WSACleanup(); }
    WinsockSession(const WinsockSession&) = delete;
    WinsockSession& operator=(const WinsockSession&) = delete;
};

void EnsureWinsock() { static const WinsockSession session; }

struct AddressListDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListDeleter>;

AddressList Resolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    const int result = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (result != 0) throw NetworkError("cannot resolve " + host + ": " + ErrorText(result));
    return AddressList(list);
}

// A socket that is closed unless handed on with Release().
class Socket {
  public:
    explicit Socket(SOCKET socket) : socket_(socket) {}
    ~Socket() {
        if (socket_ != INVALID_SOCKET) closesocket(socket_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    SOCKET get() const { return socket_; }
    SOCKET Release() { return std::exchange(socket_, INVALID_SOCKET); }

  private:
    SOCKET socket_;
};

timeval Timeval(int waitMs) {
    timeval value{};
    value.tv_sec = waitMs / 1000;
    value.tv_usec = (waitMs % 1000) * 1000;
    return value;
}

// The connection stays non-blocking once connected: Receive() first tries to read what has
// arrived and only waits when nothing has. Under Wine every select() is a round trip to the
// wine server, so skipping it while data streams in doubles the throughput of a large download.
void SetNonBlocking(SOCKET socket) {
    u_long nonBlocking = 1;
    if (ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) {
        throw NetworkError("cannot set socket mode: " + ErrorText(WSAGetLastError()));
    }
}

// Waits at most `waitMs` (forever when negative) until `socket` can be read (or, with
// `forWriting`, written). Returns false when the time ran out.
bool WaitFor(SOCKET socket, bool forWriting, int waitMs) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(socket, &set);
    timeval wait = Timeval(waitMs);
    const int ready = select(0, forWriting ? nullptr : &set, forWriting ? &set : nullptr, nullptr,
                             waitMs < 0 ? nullptr : &wait);
    if (ready == SOCKET_ERROR) {
        throw NetworkError(std::string(forWriting ? "waiting to send" : "waiting for data") +
                           " failed: " + ErrorText(WSAGetLastError()));
    }
    return ready > 0;
}

int SocketErrorOf(SOCKET socket) {
    int error = 0;
    int length = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
        return WSAGetLastError();
    }
    return error;
}

// Connects `socket` to `address`. Returns 0 when connected, a Winsock error when this address
// refused, or WSAETIMEDOUT when `deadline` passed first.
int ConnectOne(SOCKET socket, const addrinfo& address, Clock::time_point deadline,
               const std::function<void()>& idle) {
    SetNonBlocking(socket);
    if (connect(socket, address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0) return 0;
    const int started = WSAGetLastError();
    if (started != WSAEWOULDBLOCK) return started;
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return WSAETIMEDOUT;
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(socket, &writable);
        FD_SET(socket, &failed);
        timeval wait = Timeval(static_cast<int>(std::min<long long>(left, kLongestWaitMs)));
        const int ready = select(0, nullptr, &writable, &failed, &wait);
        if (ready == SOCKET_ERROR) return WSAGetLastError();
        if (ready > 0) {
            const int error = SocketErrorOf(socket);
            return error == 0 && FD_ISSET(socket, &failed) ? WSAECONNREFUSED : error;
        }
        if (idle) idle();
    }
}

}  // namespace

TcpConnection::TcpConnection(const std::string& host, std::uint16_t port, int timeoutMs,
                             const std::function<void()>& idle)
    : socket_(static_cast<std::intptr_t>(INVALID_SOCKET)) {
    EnsureWinsock();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const AddressList addresses = Resolve(host, port);
    int lastError = 0;
    for (const addrinfo* address = addresses.get(); address != nullptr;
         address = address->ai_next) {
        Socket socket(::socket(address->ai_family, address->ai_socktype, address->ai_protocol));
        if (socket.get() == INVALID_SOCKET) {
            lastError = WSAGetLastError();
            continue;
        }
        lastError = ConnectOne(socket.get(), *address, deadline, idle);
        if (lastError == WSAETIMEDOUT) break;
        if (lastError == 0) {
            socket_ = static_cast<std::intptr_t>(socket.Release());
            return;
        }
    }
    if (lastError == WSAETIMEDOUT) {
        throw NetworkError("connecting to " + Endpoint(host, port) + " timed out after " +
                           std::to_string(timeoutMs) + " ms");
    }
    throw NetworkError("cannot connect to " + Endpoint(host, port) + ": " + ErrorText(lastError));
}

TcpConnection::~TcpConnection() { closesocket(static_cast<SOCKET>(socket_)); }

void TcpConnection::Send(const char* data, std::size_t size) {
    const SOCKET socket = static_cast<SOCKET>(socket_);
    while (size > 0) {
        const int piece = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
        const int sent = send(socket, data, piece, 0);
        if (sent == SOCKET_ERROR) {
            const int error = WSAGetLastError();
            if (error != WSAEWOULDBLOCK) throw NetworkError("sending failed: " + ErrorText(error));
            WaitFor(socket, true, -1);
            continue;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

std::optional<std::size_t> TcpConnection::Receive(char* buffer, std::size_t size, int waitMs) {
    const SOCKET socket = static_cast<SOCKET>(socket_);
    const int piece = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    int received = recv(socket, buffer, piece, 0);
    if (received == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
        if (!WaitFor(socket, false, waitMs)) return std::nullopt;
        received = recv(socket, buffer, piece, 0);
        if (received == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) return std::nullopt;
    }
    if (received == SOCKET_ERROR) {
        throw NetworkError("receiving failed: " + ErrorText(WSAGetLastError()));
    }
    return static_cast<std::size_t>(received);
}

}  // namespace platform
