#include "platform/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

std::string Endpoint(const std::string& host, std::uint16_t port) {
    return host + ":" + std::to_string(port);
}

std::string ErrorText(int error) { return std::strerror(error); }

struct AddressListDeleter {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListDeleter>;

AddressList Resolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    const int result = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (result != 0) {
        throw NetworkError("cannot resolve " + host + ": " + ::gai_strerror(result));
    }
    return AddressList(list);
}

// A socket descriptor that is closed unless handed on with Release().
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int Release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

void SetBlocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 ||
        ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) < 0) {
        throw NetworkError("cannot set socket mode: " + ErrorText(errno));
    }
}

// Connects `fd` to `address`. Returns 0 when connected, an errno value when this address
// refused, or ETIMEDOUT when `deadline` passed first.
int ConnectOne(int fd, const addrinfo& address, Clock::time_point deadline,
               const std::function<void()>& idle) {
    SetBlocking(fd, false);
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return ETIMEDOUT;
        pollfd entry{fd, POLLOUT, 0};
        const int ready =
            ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, kLongestWaitMs)));
        if (ready > 0) break;
        if (ready < 0 && errno != EINTR) return errno;
        if (idle) idle();
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

}  // namespace

TcpConnection::TcpConnection(const std::string& host, std::uint16_t port, int timeoutMs,
                             const std::function<void()>& idle)
    : socket_(-1) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const AddressList addresses = Resolve(host, port);
    int lastError = 0;
    for (const addrinfo* address = addresses.get(); address != nullptr;
         address = address->ai_next) {
        Descriptor fd(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC,
                               address->ai_protocol));
        if (fd.get() < 0) {
            lastError = errno;
            continue;
        }
        lastError = ConnectOne(fd.get(), *address, deadline, idle);
        if (lastError == ETIMEDOUT) break;
        if (lastError == 0) {
            SetBlocking(fd.get(), true);
            socket_ = fd.Release();
            return;
        }
    }
    if (lastError == ETIMEDOUT) {
        throw NetworkError("connecting to " + Endpoint(host, port) + " timed out after " +
                           std::to_string(timeoutMs) + " ms");
    }
    throw NetworkError("cannot connect to " + Endpoint(host, port) + ": " + ErrorText(lastError));
}

TcpConnection::~TcpConnection() { ::close(static_cast<int>(socket_)); }

void TcpConnection::Send(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(static_cast<int>(socket_), data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            throw NetworkError("sending failed: " + ErrorText(errno));
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

std::optional<std::size_t> TcpConnection::Receive(char* buffer, std::size_t size, int waitMs) {
    const int fd = static_cast<int>(socket_);
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, waitMs);
    if (ready == 0 || (ready < 0 && errno == EINTR)) return std::nullopt;
    if (ready < 0) throw NetworkError("waiting for data failed: " + ErrorText(errno));
    const ssize_t received = ::recv(fd, buffer, size, 0);
    if (received < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        throw NetworkError("receiving failed: " + ErrorText(errno));
    }
    return static_cast<std::size_t>(received);
}

}  // namespace platform
