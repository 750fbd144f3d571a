#include "platform/socket.h"

#include <chrono>
#include <utility>

#include "platform/internal/socket_system.h"
#include "platform/wait.h"

namespace platform {
namespace {

using namespace sockets;

std::string Endpoint(const std::string& host, std::uint16_t port) {
    return host + ":" + std::to_string(port);
}

}  // namespace

TcpConnection::TcpConnection(const std::string& host, std::uint16_t port, int timeoutMs,
                             const std::function<void()>& idle) {
    const WaitClock::time_point deadline = WaitClock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<SocketAddress> addresses;
    if (const int error = LookUp(host, port, addresses)) {
        throw NetworkError("cannot resolve " + host + ": " + LookUpErrorText(error));
    }
    int lastError = 0;
    for (const SocketAddress& address : addresses) {
        ScopedSocket socket;
        lastError = Open(address, socket);
        if (lastError != 0) continue;
        lastError = StartConnect(socket.get(), address);
        const auto connectionEnded = [&](int ms) {
            lastError = WaitConnected(socket.get(), ms);
            return lastError != kPending;
        };
        const auto between = [&idle] {
            if (idle) idle();
        };
        if (lastError == kPending && !WaitInSlices(deadline, connectionEnded, between)) {
            throw NetworkError("connecting to " + Endpoint(host, port) + " timed out after " +
                               std::to_string(timeoutMs) + " ms");
        }
        if (lastError == 0) {
            socket_ = std::move(socket);
            return;
        }
    }
    throw NetworkError("cannot connect to " + Endpoint(host, port) + ": " + ErrorText(lastError));
}

void TcpConnection::Send(const char* data, std::size_t size) {
    while (size > 0) {
        std::size_t sent = 0;
        int error = SendSome(socket_.get(), data, size, sent);
        if (error == kPending) {
            error = WaitReady(socket_.get(), true, -1);
            if (error == 0 || error == kPending) continue;
        }
        if (error != 0) throw NetworkError("sending failed: " + ErrorText(error));
        data += sent;
        size -= sent;
    }
}

// The socket stays non-blocking once connected: Receive() first takes what has arrived and only
// waits when nothing has. Under Wine every wait is a round trip to the wine server, so skipping it
// while data streams in doubles the throughput of a large download.
std::optional<std::size_t> TcpConnection::Receive(char* buffer, std::size_t size, int waitMs) {
    std::size_t received = 0;
    int error = ReceiveSome(socket_.get(), buffer, size, received);
    if (error == kPending) {
        error = WaitReady(socket_.get(), false, waitMs);
        if (error == kPending) return std::nullopt;
        if (error != 0) throw NetworkError("waiting for data failed: " + ErrorText(error));
        error = ReceiveSome(socket_.get(), buffer, size, received);
        if (error == kPending) return std::nullopt;
    }
    if (error != 0) throw NetworkError("receiving failed: " + ErrorText(error));
    return received;
}

}  // namespace platform
