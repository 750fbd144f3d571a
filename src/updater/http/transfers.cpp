#include "updater/http/transfers.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "platform/socket.h"
#include "platform/wait.h"
#include "updater/http/reply_parser.h"
#include "updater/http/reply_rules.h"
#include "updater/http/request.h"
#include "updater/http/resume.h"
#include "updater/http/url.h"

namespace updater::http {
namespace {

using Clock = platform::WaitClock;

// At most this much of one download is taken in one go, so that the others, and the caller's
// own step between slices, get their turn while a large body streams in.
constexpr std::size_t kMostPerTurn = 8 * kBlockSize;

// The key of a kept connection: where it leads.
std::string KeyOf(const Address& address) {
    return address.name + ":" + std::to_string(address.port);
}

// Whether anything can be read from the connection now, its close or a failure included.
bool Readable(const platform::TcpConnection& socket) {
    std::vector<platform::SocketWait> waits{{&socket, false, false}};
    try {
        platform::WaitForSockets(waits, 0);
    } catch (const platform::NetworkError&) {
        return true;
    }
    return waits.front().ready;
}

}  // namespace

struct Transfers::Connection {
    std::string key;
    platform::TcpConnection socket;
    // It carried an earlier reply, so the server may have closed it meanwhile.
    bool reused = false;
};

struct Transfers::Transfer {
    Id id = 0;
    BodySink* sink = nullptr;
    // Where the download began, and where its current request goes.
    Address start;
    Address address;
    // How many bytes of the body the sink holds already: the requests ask for the rest. With
    // `rangeLast`, the first byte of the piece asked for instead, and the sink holds none of it.
    std::uint64_t rangeFrom = 0;
    std::optional<std::uint64_t> rangeLast;
    // The length of the file a piece is asked of, when known.
    std::optional<std::uint64_t> complete;
    // Whether its requests carry a Range header.
    bool Ranged() const { return rangeFrom > 0 || rangeLast.has_value(); }
    std::function<void(const ReplyHead&)> replyHead;
    // The cookies set along the way, by the host name and port (KeyOf) that set them: each goes
    // back only there.
    std::map<std::string, Cookies> cookies;
    int redirects = 0;
    std::unique_ptr<Connection> connection;
    // Changed by Enter() alone.
    Phase phase = Phase::Connecting;
    std::string request;
    std::size_t sent = 0;
    ReplyParser parser;
    // The final head of the reply being read, and what it asks for.
    std::optional<ReplyHead> head;
    ReplyKind kind = ReplyKind::Success;
    std::optional<Address> redirect;
    // A byte of the reply to this request has arrived.
    bool replyStarted = false;
    Clock::time_point deadline;
    // Once the reply has begun: when its current window ends, and the bytes received in it.
    Clock::time_point windowEnd;
    std::uint64_t windowBytes = 0;
    std::exception_ptr failure;
};

Transfers::Transfers(bool keepConnections, TimeLimits limits)
    : keepConnections_(keepConnections), limits_(limits), buffer_(kBlockSize) {}

Transfers::~Transfers() = default;

// Runs `action` on the transfer; a failure it raises ends the transfer with that failure, a lost
// connection as the server gone.
template <typename Action>
void Transfers::Settle(Transfer& transfer, Action action) {
    try {
        action();
    } catch (const TransferError&) {
        Fail(transfer, std::current_exception());
    } catch (const platform::NetworkError& error) {
        Fail(transfer, std::make_exception_ptr(NetworkFailure(transfer.address, error.what())));
    }
}

Transfers::Id Transfers::Start(const std::string& address, BodySink& sink, std::uint64_t rangeFrom,
                               std::function<void(const ReplyHead&)> replyHead) {
    auto transfer = std::make_unique<Transfer>();
    transfer->sink = &sink;
    transfer->rangeFrom = rangeFrom;
    transfer->replyHead = std::move(replyHead);
    return Launch(std::move(transfer), address);
}

Transfers::Id Transfers::StartPiece(const std::string& address, BodySink& sink, std::uint64_t first,
                                    std::uint64_t last, std::optional<std::uint64_t> complete) {
    auto transfer = std::make_unique<Transfer>();
    transfer->sink = &sink;
    transfer->rangeFrom = first;
    transfer->rangeLast = last;
    transfer->complete = complete;
    return Launch(std::move(transfer), address);
}

Transfers::Id Transfers::Launch(std::unique_ptr<Transfer> transfer, const std::string& address) {
    transfer->id = nextId_++;
    Transfer& started = *transfer;
    transfers_.push_back(std::move(transfer));
    Settle(started, [&] {
        started.start = started.address = ParseAddress(address);
        Begin(started, false);
    });
    return started.id;
}

void Transfers::Abandon(Id id) {
    transfers_.remove_if([id](const auto& transfer) { return transfer->id == id; });
}

// The request for the transfer's address, on a kept connection to its host and port when there
// is one and `fresh` does not ask for a new one.
void Transfers::Begin(Transfer& transfer, bool fresh) {
    transfer.connection.reset();
    const std::string key = KeyOf(transfer.address);
    transfer.request = BuildRequest(transfer.address, transfer.cookies[key], transfer.rangeFrom,
                                    transfer.rangeLast);
    transfer.sent = 0;
    transfer.replyStarted = false;
    transfer.head.reset();
    transfer.redirect.reset();
    transfer.parser.StartHead();
    std::unique_ptr<Connection> kept = keepConnections_ && !fresh ? TakeIdle(key) : nullptr;
    if (kept) {
        transfer.connection = std::move(kept);
        transfer.connection->reused = true;
        Enter(transfer, Phase::Sending);
    } else {
        // The connection's time limit counts the look-up of the host's name, which runs on a
        // thread of its own.
        Enter(transfer, Phase::Connecting);
        transfer.connection.reset(new Connection{
            key, platform::TcpConnection(transfer.address.name, transfer.address.port), false});
    }
}

// A kept connection to `key` that carries nothing nobody asked for, or none. One on which
// anything can be read while it is idle, bytes or its close, is closed: they would be taken for
// the reply to the next request on it.
std::unique_ptr<Transfers::Connection> Transfers::TakeIdle(const std::string& key) {
    for (auto kept = idle_.begin(); kept != idle_.end();) {
        if ((*kept)->key != key) {
            ++kept;
            continue;
        }
        std::unique_ptr<Connection> connection = std::move(*kept);
        kept = idle_.erase(kept);
        if (!Readable(connection->socket)) return connection;
    }
    return nullptr;
}

// The reply to a request for the rest of a body cannot continue the bytes kept: the sink is
// emptied and the download begins again at its first address, without Range.
void Transfers::StartOver(Transfer& transfer) {
    transfer.sink->Reset();
    transfer.connection.reset();
    transfer.address = transfer.start;
    transfer.cookies.clear();
    transfer.redirects = 0;
    transfer.rangeFrom = 0;
    transfer.rangeLast.reset();
    Begin(transfer, false);
}

void Transfers::Enter(Transfer& transfer, Phase phase) {
    transfer.phase = phase;
    if (phase != Phase::Ended) RestartClock(transfer);
}

void Transfers::RestartClock(Transfer& transfer) {
    transfer.deadline = Clock::now() + std::chrono::milliseconds(transfer.phase == Phase::Connecting
                                                                     ? limits_.connectTimeoutMs
                                                                     : limits_.stallTimeoutMs);
}

void Transfers::StartWindow(Transfer& transfer) {
    transfer.windowEnd = Clock::now() + std::chrono::milliseconds(limits_.slowWindowMs);
    transfer.windowBytes = 0;
}

void Transfers::RestartClocks() {
    for (const auto& transfer : transfers_) {
        if (transfer->phase == Phase::Ended) continue;
        RestartClock(*transfer);
        if (transfer->replyStarted) StartWindow(*transfer);
    }
}

void Transfers::Fail(Transfer& transfer, std::exception_ptr failure) {
    transfer.connection.reset();
    transfer.failure = failure;
    Enter(transfer, Phase::Ended);
}

// The server may close a kept connection at any moment it carries no request. A request sent on
// one that ends before any byte of the reply came is sent once more on a new connection; true
// then.
bool Transfers::BeginAgainOnFresh(Transfer& transfer) {
    if (!transfer.connection || !transfer.connection->reused || transfer.replyStarted) {
        return false;
    }
    Begin(transfer, true);
    return true;
}

// Moves the transfer on as far as it can go without waiting.
void Transfers::Advance(Transfer& transfer) {
    std::size_t taken = 0;
    for (;;) {
        switch (transfer.phase) {
            case Phase::Connecting:
                if (!transfer.connection->socket.ContinueConnect(0)) return;
                Enter(transfer, Phase::Sending);
                break;
            case Phase::Sending: {
                const std::size_t sent =
                    transfer.connection->socket.SendNow(transfer.request.data() + transfer.sent,
                                                        transfer.request.size() - transfer.sent);
                if (sent == 0) return;
                transfer.sent += sent;
                RestartClock(transfer);
                if (transfer.sent == transfer.request.size()) Enter(transfer, Phase::ReadingHead);
                break;
            }
            case Phase::ReadingHead:
            case Phase::ReadingBody: {
                if (taken >= kMostPerTurn) return;
                const std::optional<std::size_t> received =
                    transfer.connection->socket.ReceiveNow(buffer_.data(), buffer_.size());
                if (!received) return;
                if (*received == 0) {
                    Closed(transfer);
                    break;
                }
                if (!transfer.replyStarted) StartWindow(transfer);
                transfer.replyStarted = true;
                transfer.windowBytes += *received;
                taken += *received;
                Feed(transfer, buffer_.data(), *received);
                // Interim replies do not keep a transfer alive: the final reply must begin
                // within the stall limit of the request.
                if (transfer.phase == Phase::ReadingBody ||
                    (transfer.phase == Phase::ReadingHead && transfer.parser.FinalHeadStarted())) {
                    RestartClock(transfer);
                }
                break;
            }
            case Phase::Ended:
                return;
        }
    }
}

void Transfers::Feed(Transfer& transfer, const char* data, std::size_t size) {
    std::size_t at = 0;
    while (transfer.phase == Phase::ReadingHead) {
        at += transfer.parser.FeedHead(data + at, size - at);
        if (!transfer.parser.HeadComplete()) return;
        switch (TakeHead(transfer)) {
            case AfterHead::AnotherHead:
                continue;
            case AfterHead::Nothing:
                return;
            case AfterHead::NotTaken: {
                // Without kept connections its connection closes all the same: nothing of the
                // body is read.
                const DroppedBody body = keepConnections_ ? DropBody(transfer.parser, transfer.kind,
                                                                     data + at, size - at)
                                                          : DroppedBody{};
                EndReply(transfer, body.whole && at + body.taken == size);
                return;
            }
            case AfterHead::Body:
                break;
        }
    }
    at += transfer.parser.FeedBody(data + at, size - at, *transfer.sink);
    // Bytes beyond the end of the reply, with no request for them, leave the connection in doubt.
    if (transfer.parser.BodyComplete()) EndReply(transfer, at == size);
}

// The head of a reply is complete: an interim one is passed over; a final one decides where
// its body goes and what follows it.
Transfers::AfterHead Transfers::TakeHead(Transfer& transfer) {
    const ReplyHead& head = transfer.parser.Head();
    if (head.status / 100 == 1 && head.status != 101) {
        transfer.parser.NextHead();
        return AfterHead::AnotherHead;
    }
    transfer.head = head;
    if (transfer.replyHead) transfer.replyHead(head);
    StoreCookies(head, transfer.cookies[KeyOf(transfer.address)]);
    const ResumedReply resumed =
        transfer.Ranged()
            ? JudgeResumedReply(transfer.rangeFrom, head, transfer.rangeLast, transfer.complete)
            : ResumedReply::Other;
    if (resumed == ResumedReply::Unusable) {
        if (transfer.rangeLast) {
            throw UnusableRange("the reply from " + ToString(transfer.address) +
                                " is not the piece asked for");
        }
        StartOver(transfer);
        return AfterHead::Nothing;
    }
    if (resumed == ResumedReply::Whole) transfer.sink->Reset();
    transfer.kind = KindOf(head, transfer.Ranged());
    if (transfer.kind == ReplyKind::Redirect) {
        transfer.redirect = RedirectTarget(transfer.address, head);
        if (transfer.redirects == kMostRedirects) throw TooManyRedirects(transfer.address);
    }
    if (transfer.kind != ReplyKind::Success) return AfterHead::NotTaken;
    transfer.parser.StartBody(head);
    Enter(transfer, Phase::ReadingBody);
    return AfterHead::Body;
}

// The reply is read to its end (or as far as it is wanted). `reusable`: nothing speaks against
// the connection but what its head and framing say.
void Transfers::EndReply(Transfer& transfer, bool reusable) {
    std::unique_ptr<Connection> connection = std::move(transfer.connection);
    if (keepConnections_ && reusable && transfer.kind != ReplyKind::Failure &&
        transfer.parser.EndedByFraming() && KeepsConnection(*transfer.head)) {
        connection->reused = false;
        idle_.push_back(std::move(connection));
    }
    switch (transfer.kind) {
        case ReplyKind::Success:
            Enter(transfer, Phase::Ended);
            return;
        case ReplyKind::Failure:
            Fail(transfer, std::make_exception_ptr(FailureOf(transfer.address, *transfer.head)));
            return;
        case ReplyKind::Redirect:
            ++transfer.redirects;
            transfer.address = *transfer.redirect;
            // The bytes kept stay until the final reply tells what becomes of them.
            if (!transfer.Ranged()) transfer.sink->Reset();
            Begin(transfer, false);
            return;
    }
}

// The server closed the connection in order.
void Transfers::Closed(Transfer& transfer) {
    if (BeginAgainOnFresh(transfer)) return;
    transfer.parser.Closed();
    EndReply(transfer, false);
}

// Advances one transfer, turning its failure into the end of that transfer alone.
void Transfers::Move(Transfer& transfer) {
    std::optional<std::string> lost;
    Settle(transfer, [&] {
        try {
            Advance(transfer);
        } catch (const platform::NetworkError& error) {
            lost = error.what();
        }
    });
    if (!lost) return;
    Settle(transfer, [&] {
        if (!BeginAgainOnFresh(transfer)) throw NetworkFailure(transfer.address, *lost);
    });
}

std::vector<Transfers::Ended> Transfers::Step() {
    const auto collect = [this] {
        std::vector<Ended> ended;
        for (auto it = transfers_.begin(); it != transfers_.end();) {
            if ((*it)->phase == Phase::Ended) {
                ended.push_back({(*it)->id, (*it)->failure});
                it = transfers_.erase(it);
            } else {
                ++it;
            }
        }
        return ended;
    };
    std::vector<Ended> ended = collect();
    if (!ended.empty() || transfers_.empty()) return ended;
    const Clock::time_point sliceEnd = Clock::now() + platform::kLongestWait;
    for (;;) {
        std::vector<platform::SocketWait> waits;
        for (const auto& transfer : transfers_) {
            waits.push_back(
                {&transfer->connection->socket,
                 transfer->phase == Phase::Connecting || transfer->phase == Phase::Sending, false});
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(sliceEnd - Clock::now()).count();
        try {
            platform::WaitForSockets(waits, static_cast<int>(std::max<decltype(left)>(left, 0)));
        } catch (const platform::NetworkError&) {
            // The wait itself failed: each connection then finds its own error below.
            for (platform::SocketWait& wait : waits) wait.ready = true;
        }
        std::size_t index = 0;
        const Clock::time_point now = Clock::now();
        for (const auto& transfer : transfers_) {
            Transfer& current = *transfer;
            if (waits[index++].ready) Move(current);
            if (current.phase == Phase::Ended) continue;
            if (current.replyStarted && now >= current.windowEnd) {
                // A reply that moves, but too slowly to ever end: the server is gone all the same.
                if (current.windowBytes < limits_.leastBytesPerWindow) {
                    Fail(current, std::make_exception_ptr(ServerGone(
                                      "fewer than " + std::to_string(limits_.leastBytesPerWindow) +
                                      " bytes received in " + std::to_string(limits_.slowWindowMs) +
                                      " ms from " + ToString(current.address))));
                    continue;
                }
                StartWindow(current);
            }
            if (now < current.deadline) continue;
            // A connection not made, or no byte, within its time limit: the server is gone.
            const ServerGone failure =
                current.phase == Phase::Connecting
                    ? NetworkFailure(current.address, "connecting to " + KeyOf(current.address) +
                                                          " timed out after " +
                                                          std::to_string(limits_.connectTimeoutMs) +
                                                          " ms")
                    : ServerGone("no data received for " + std::to_string(limits_.stallTimeoutMs) +
                                 " ms from " + ToString(current.address));
            Fail(current, std::make_exception_ptr(failure));
        }
        ended = collect();
        if (!ended.empty() || Clock::now() >= sliceEnd) return ended;
    }
}

}  // namespace updater::http
