#include "platform/socket.h"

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

// A connection attempt: the addresses of the look-up, the one being tried, and the error of the
// last one that failed.
struct TcpConnection::Attempt {
    std::string endpoint;
    std::vector<SocketAddress> addresses;
    std::size_t next = 0;
    int lastError = 0;
};

TcpConnection::TcpConnection(const std::string& host, std::uint16_t port)
    : attempt_(std::make_unique<Attempt>()) {
    attempt_->endpoint = Endpoint(host, port);
    if (const int error = LookUp(host, port, attempt_->addresses)) {
        throw NetworkError("cannot resolve " + host + ": " + LookUpErrorText(error));
    }
    // Starts the first address that can be tried; one that fails at once leaves its error.
    ContinueConnect(0);
}

TcpConnection::~TcpConnection() = default;
TcpConnection::TcpConnection(TcpConnection&&) noexcept = default;
TcpConnection& TcpConnection::operator=(TcpConnection&&) noexcept = default;

bool TcpConnection::ContinueConnect(int waitMs) {
    if (!attempt_) return true;
    Attempt& attempt = *attempt_;
    for (;;) {
        if (socket_) {
            const int error = WaitConnected(socket_.get(), waitMs);
            if (error == kPending) return false;
            if (error == 0) {
                attempt_.reset();
                return true;
            }
            attempt.lastError = error;
            socket_.reset();
            // The next address is tried at once.
            waitMs = 0;
        }
        if (attempt.next == attempt.addresses.size()) {
            throw NetworkError("cannot connect to " + attempt.endpoint + ": " +
                               ErrorText(attempt.lastError));
        }
        const SocketAddress& address = attempt.addresses[attempt.next++];
        ScopedSocket socket;
        int error = Open(address, socket);
        if (error == 0) error = StartConnect(socket.get(), address);
        if (error == 0 || error == kPending) {
            socket_ = std::move(socket);
            if (error == 0) {
                attempt_.reset();
                return true;
            }
            return false;
        }
        attempt.lastError = error;
    }
}

std::optional<std::size_t> TcpConnection::ReceiveNow(char* buffer, std::size_t size) {
    std::size_t received = 0;
    const int error = ReceiveSome(socket_.get(), buffer, size, received);
    if (error == kPending) return std::nullopt;
    if (error != 0) throw NetworkError("receiving failed: " + ErrorText(error));
    return received;
}

std::size_t TcpConnection::SendNow(const char* data, std::size_t size) {
    std::size_t sent = 0;
    const int error = SendSome(socket_.get(), data, size, sent);
    if (error == kPending) return 0;
    if (error != 0) throw NetworkError("sending failed: " + ErrorText(error));
    return sent;
}

void WaitForSockets(std::vector<SocketWait>& waits, int waitMs) {
    std::vector<Readiness> sockets;
    for (SocketWait& wait : waits) {
        wait.ready = false;
        sockets.push_back({wait.connection->socket_.get(), wait.forWriting, false});
    }
    if (sockets.empty()) {
        SleepSlice(waitMs);
        return;
    }
    const int error = WaitAny(sockets, waitMs);
    if (error != 0 && error != kPending) {
        throw NetworkError("waiting for the connections failed: " + ErrorText(error));
    }
    for (std::size_t i = 0; i < waits.size(); ++i) waits[i].ready = sockets[i].ready;
}

}  // namespace platform
