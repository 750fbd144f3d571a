/*
 * Wraps the POSIX socket calls so that none of them waits except in poll, and so that every
 * outcome is a number: 0 for success, kPending for "not yet", else an error code. A connection
 * goes through LookUp, Open and StartConnect, then WaitConnected until it stops answering
 * kPending; after that SendSome and ReceiveSome move the data. Nothing is kept between calls: the
 * caller owns the socket and passes it in each time.
 */
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/internal/socket_system.h"

namespace platform::sockets {
namespace {

const sockaddr* AsSockaddr(const SocketAddress& address) {
    return reinterpret_cast<const sockaddr*>(address.bytes.data());
}

// Polls `socket` for `events`: 0 when one came, kPending when the time ran out or a signal
// broke the wait, else errno.
int Poll(Handle socket, short events, int waitMs) {
    // A failed socket also makes poll return above 0, so 0 here does not yet mean success;
    // WaitConnected asks for the error afterwards.
    pollfd entry{static_cast<int>(socket), events, 0};
    const int ready = ::poll(&entry, 1, waitMs);
    if (ready > 0) return 0;
    if (ready == 0 || errno == EINTR) return kPending;
    return errno;
}

// The result of a send or receive: 0 with `moved` set, kPending, or errno.
int Moved(ssize_t result, std::size_t& moved) {
    // A receive of 0 bytes counts as success with `moved` 0, which is how the peer's orderly close
    // stays distinct from kPending. On kPending or an error `moved` is left untouched.
    if (result >= 0) {
        moved = static_cast<std::size_t>(result);
        return 0;
    }
    return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? kPending : errno;
}

}  // namespace

int LookUp(const std::string& host, std::uint16_t port, bool numericOnly,
           std::vector<SocketAddress>& addresses) {
    return LookUpWith<addrinfo>(::getaddrinfo, ::freeaddrinfo, SOCK_STREAM, IPPROTO_TCP,
                                numericOnly ? AI_NUMERICHOST : 0, host, port, addresses);
}

std::string LookUpErrorText(int error) { return ::gai_strerror(error); }

std::string ErrorText(int error) { return std::strerror(error); }

int Open(const SocketAddress& address, ScopedSocket& socket) {
    // Non-blocking from the start, since StartConnect, SendSome and ReceiveSome rely on it to
    // return at once; close-on-exec keeps the descriptor out of programs started later. A failed
    // call gives -1, the owner's empty value.
    socket.reset(
        ::socket(address.family, address.type | SOCK_CLOEXEC | SOCK_NONBLOCK, address.protocol));
    return socket ? 0 : errno;
}

int StartConnect(Handle socket, const SocketAddress& address) {
    if (::connect(static_cast<int>(socket), AsSockaddr(address),
                  static_cast<socklen_t>(address.bytes.size())) == 0) {
        return 0;
    }
    // An interrupted connect goes on in the background just like EINPROGRESS, so it is waited for
    // and not started again.
    return errno == EINPROGRESS || errno == EINTR ? kPending : errno;
}

int WaitConnected(Handle socket, int waitMs) {
    if (const int waited = Poll(socket, POLLOUT, waitMs)) return waited;
    int error = 0;
    socklen_t length = sizeof error;
    // Writability only says that the attempt has ended; SO_ERROR says how, with 0 for connected.
    if (::getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return errno;
    }
    return error;
}

int WaitAny(std::vector<Readiness>& sockets, int waitMs) {
    std::vector<pollfd> entries;
    for (const Readiness& socket : sockets) {
        entries.push_back({static_cast<int>(socket.socket),
                           static_cast<short>(socket.forWriting ? POLLOUT : POLLIN), 0});
    }
    const int ready = ::poll(entries.data(), entries.size(), waitMs);
    // The `ready` marks are not written on this path, so they keep what the caller set.
    if (ready == 0 || (ready < 0 && errno == EINTR)) return kPending;
    if (ready < 0) return errno;
    // POLLERR and POLLHUP come without being asked for: a failed socket may go on to its error.
    for (std::size_t i = 0; i < sockets.size(); ++i) sockets[i].ready = entries[i].revents != 0;
    return 0;
}

int SendSome(Handle socket, const char* data, std::size_t size, std::size_t& moved) {
    // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE, which ends the
    // process by default; with it the call fails with EPIPE.
    return Moved(::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL), moved);
}

int ReceiveSome(Handle socket, char* buffer, std::size_t size, std::size_t& moved) {
    return Moved(::recv(static_cast<int>(socket), buffer, size, 0), moved);
}

}  // namespace platform::sockets
