#include "platform/socket.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/internal/socket_system.h"
#include "platform/wait.h"

namespace platform {
namespace {

using namespace sockets;

// While a look-up runs, a wait over sockets looks this often whether it has ended.
constexpr int kLookUpCheckMs = 10;

std::string Endpoint(const std::string& host, std::uint16_t port) {
    return host + ":" + std::to_string(port);
}

// A name look-up on a thread of its own, whose only job is to hand back the addresses. The thread
// and the connection share this state; the thread may outlive the connection (a look-up is not
// cut short), and the last of the two to let go frees it.
struct LookUpState {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    int error = 0;
    std::exception_ptr failure;
    std::vector<SocketAddress> addresses;
};

std::shared_ptr<LookUpState> StartLookUp(const std::string& host, std::uint16_t port) {
    auto state = std::make_shared<LookUpState>();
    try {
        std::thread([state, host, port] {
            std::vector<SocketAddress> addresses;
            int error = 0;
            std::exception_ptr failure;
            try {
                error = LookUp(host, port, false, addresses);
            } catch (...) {
                failure = std::current_exception();
            }
            {
                const std::lock_guard lock(state->mutex);
                state->done = true;
                state->error = error;
                state->failure = failure;
                state->addresses = std::move(addresses);
            }
            state->ended.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        throw NetworkError("cannot resolve " + host + ": no thread for the look-up (" +
                           error.what() + ")");
    }
    return state;
}

bool LookUpDone(LookUpState& state) {
    const std::lock_guard lock(state.mutex);
    return state.done;
}

}  // namespace

// A connection attempt: the look-up while it runs, the addresses it returned, the one being
// tried, and the error of the last one that failed.
struct TcpConnection::Attempt {
    std::string host;
    std::string endpoint;
    std::shared_ptr<LookUpState> lookUp;
    std::vector<SocketAddress> addresses;
    std::size_t next = 0;
    int lastError = 0;

    // Waits at most `waitMs` for the look-up: true once its addresses are taken. Throws
    // NetworkError when the name cannot be resolved.
    bool TakeLookUp(int waitMs) {
        if (!lookUp) return true;
        {
            std::unique_lock lock(lookUp->mutex);
            if (!lookUp->ended.wait_for(lock, std::chrono::milliseconds(waitMs),
                                        [this] { return lookUp->done; })) {
                return false;
            }
            if (lookUp->failure) std::rethrow_exception(lookUp->failure);
            if (lookUp->error != 0) {
                throw NetworkError("cannot resolve " + host + ": " +
                                   LookUpErrorText(lookUp->error));
            }
            addresses = std::move(lookUp->addresses);
        }
        lookUp.reset();
        return true;
    }
};

TcpConnection::TcpConnection(const std::string& host, std::uint16_t port)
    : attempt_(std::make_unique<Attempt>()) {
    attempt_->host = host;
    attempt_->endpoint = Endpoint(host, port);
    // A numeric address needs no look-up; a name is resolved on its own thread.
    if (LookUp(host, port, true, attempt_->addresses) != 0) {
        attempt_->addresses.clear();
        attempt_->lookUp = StartLookUp(host, port);
        return;
    }
    // Starts the first address that can be tried. One that fails at once leaves its error for
    // ContinueConnect, where every failure of the attempt is reported.
    StartNextAddress();
}

TcpConnection::~TcpConnection() = default;
TcpConnection::TcpConnection(TcpConnection&&) noexcept = default;
TcpConnection& TcpConnection::operator=(TcpConnection&&) noexcept = default;

bool TcpConnection::ContinueConnect(int waitMs) {
    if (!attempt_) return true;
    Attempt& attempt = *attempt_;
    if (attempt.lookUp) {
        const auto started = WaitClock::now();
        if (!attempt.TakeLookUp(waitMs)) return false;
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(WaitClock::now() - started);
        waitMs = std::max(0, waitMs - static_cast<int>(waited.count()));
    }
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
        if (!StartNextAddress()) {
            throw NetworkError("cannot connect to " + attempt.endpoint + ": " +
                               ErrorText(attempt.lastError));
        }
    }
}

// Starts connecting to the next address that can be tried, passing over those that fail at once
// (the attempt keeps the last error): false when none is left. The socket of a connection under
// way, or made at once, is the connection's.
bool TcpConnection::StartNextAddress() {
    Attempt& attempt = *attempt_;
    while (attempt.next < attempt.addresses.size()) {
        const SocketAddress& address = attempt.addresses[attempt.next++];
        ScopedSocket socket;
        int error = Open(address, socket);
        if (error == 0) error = StartConnect(socket.get(), address);
        if (error == 0 || error == kPending) {
            socket_ = std::move(socket);
            return true;
        }
        attempt.lastError = error;
    }
    return false;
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
    // The sockets to wait for, and the wait that each one is.
    std::vector<Readiness> sockets;
    std::vector<SocketWait*> socketWaits;
    for (SocketWait& wait : waits) {
        wait.ready = false;
        const TcpConnection::Attempt* attempt = wait.connection->attempt_.get();
        if (attempt != nullptr && attempt->lookUp) {
            // A look-up has no socket to wait for: its end is looked for between short waits.
            if (LookUpDone(*attempt->lookUp)) {
                wait.ready = true;
                waitMs = 0;
            } else {
                waitMs = std::min(waitMs, kLookUpCheckMs);
            }
            continue;
        }
        if (!wait.connection->socket_) {
            // An attempt whose every address failed at once: its failure is there to be taken.
            wait.ready = true;
            waitMs = 0;
            continue;
        }
        sockets.push_back({wait.connection->socket_.get(), wait.forWriting, false});
        socketWaits.push_back(&wait);
    }
    if (sockets.empty()) {
        SleepSlice(waitMs);
        return;
    }
    const int error = WaitAny(sockets, waitMs);
    if (error != 0 && error != kPending) {
        throw NetworkError("waiting for the connections failed: " + ErrorText(error));
    }
    for (std::size_t i = 0; i < sockets.size(); ++i) socketWaits[i]->ready = sockets[i].ready;
}

}  // namespace platform
