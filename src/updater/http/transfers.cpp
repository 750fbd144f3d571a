#include "updater/http/transfers.h"

#include <algorithm>
#include <chrono>
#include <deque>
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
    Connection(std::string to, platform::TcpConnection opened)
        : key(std::move(to)), socket(std::move(opened)) {}

    std::string key;
    platform::TcpConnection socket;
    bool connecting = true;
    // The replies it carried to their end, and of them those to requests sent behind another.
    std::size_t replies = 0;
    std::size_t repliesInLine = 0;
    // The transfers whose requests are on it, in the order they were sent: the first reads its
    // reply, the others wait their turn.
    std::deque<Transfer*> line;
    // It takes no further request and closes once its line is empty: a transfer in the middle of
    // the line was abandoned, and its reply would be taken for the next one's.
    bool lastRequests = false;
    bool closed = false;
};

// What the transfers learnt of one host name and port.
struct Transfers::Host {
    // How many connections to it may be open: lowered to those that work when another could not
    // be opened, and raised again by each one that carries a reply.
    std::size_t allowed = 0;
    // Another connection beyond `allowed` is tried no earlier than this.
    Clock::time_point retryAt;
    // False once it showed that it does not answer requests sent behind another's.
    bool pipelines = true;
    // Its kept connections that closed after their first reply, before a byte of the next. Once
    // kOneReplyConnectionsToLearn did, it no longer reuses connections: each request then has a
    // connection of its own.
    std::size_t closedAfterOneReply = 0;
    bool Reuses() const { return closedAfterOneReply < kOneReplyConnectionsToLearn; }
    // A reply from it began in this run.
    bool answered = false;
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
    // The times its request went out and its connection closed before a byte of the reply, and
    // the new connections for it that failed while none to its host was open.
    int requestsAgain = 0;
    int refusals = 0;
    // The connection its request is on, if any (Connections own them).
    Connection* connection = nullptr;
    // Its request went out behind another's on the same connection.
    bool behind = false;
    // Changed by Enter() alone.
    Phase phase = Phase::Waiting;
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

Transfers::Transfers(bool keepConnections, TimeLimits limits, std::size_t connectionsPerHost)
    : keepConnections_(keepConnections),
      limits_(limits),
      connectionsPerHost_(std::max<std::size_t>(connectionsPerHost, 1)),
      buffer_(kBlockSize) {}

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
        Begin(started);
    });
    return started.id;
}

void Transfers::Abandon(Id id) {
    const auto found = std::find_if(transfers_.begin(), transfers_.end(),
                                    [id](const auto& transfer) { return transfer->id == id; });
    if (found == transfers_.end()) return;
    Transfer& transfer = **found;
    if (Connection* connection = transfer.connection) {
        auto& line = connection->line;
        const auto at = std::find(line.begin(), line.end(), &transfer);
        if (at == line.begin()) {
            // Its reply is being read: the connection cannot carry the ones behind it.
            line.pop_front();
            Close(*connection);
        } else {
            // The replies ahead of it are still to be had; the requests behind it go elsewhere.
            std::vector<Transfer*> behind(at + 1, line.end());
            line.erase(at, line.end());
            connection->lastRequests = true;
            for (Transfer* other : behind) {
                other->connection = nullptr;
                Settle(*other, [&] { Begin(*other); });
            }
        }
    }
    transfers_.erase(found);
}

// The request for the transfer's address, on a connection to its host and port as Place finds.
void Transfers::Begin(Transfer& transfer) {
    const std::string key = KeyOf(transfer.address);
    transfer.request = BuildRequest(transfer.address, transfer.cookies[key], transfer.rangeFrom,
                                    transfer.rangeLast);
    transfer.sent = 0;
    transfer.replyStarted = false;
    transfer.head.reset();
    transfer.redirect.reset();
    transfer.parser.StartHead();
    Place(transfer);
}

// Puts the transfer's request on a connection: an idle kept one to its host and port, else a new
// one while the host has room for it, else in the shortest line of a kept one that has carried a
// reply. Without any, it waits.
void Transfers::Place(Transfer& transfer) {
    const std::string key = KeyOf(transfer.address);
    if (!keepConnections_) {
        Open(transfer, key);
        return;
    }
    Host& host = HostOf(key);
    if (Connection* idle = host.Reuses() ? TakeIdle(key) : nullptr) {
        Join(*idle, transfer);
        return;
    }
    const std::size_t open = OpenTo(key);
    const Clock::time_point now = Clock::now();
    if (open < connectionsPerHost_ && now >= host.retryAt) {
        // One connection beyond those that work is tried at a time.
        if (open >= host.allowed) {
            host.retryAt = now + std::chrono::milliseconds(limits_.reconnectPauseMs);
        }
        Open(transfer, key);
        return;
    }
    if (Connection* line = host.pipelines && host.Reuses() ? ShortestLine(key) : nullptr) {
        Join(*line, transfer);
        return;
    }
    Enter(transfer, Phase::Waiting);
}

void Transfers::Open(Transfer& transfer, const std::string& key) {
    // The connection's time limit counts the look-up of the host's name, which runs on a thread
    // of its own.
    auto connection = std::make_unique<Connection>(
        key, platform::TcpConnection(transfer.address.name, transfer.address.port));
    connection->line.push_back(&transfer);
    transfer.connection = connection.get();
    transfer.behind = false;
    connections_.push_back(std::move(connection));
    Enter(transfer, Phase::Connecting);
}

void Transfers::Join(Connection& connection, Transfer& transfer) {
    connection.line.push_back(&transfer);
    transfer.connection = &connection;
    transfer.behind = connection.line.size() > 1;
    Enter(transfer, transfer.behind ? Phase::Queued : Phase::Sending);
}

// A kept connection to `key` that carries nothing nobody asked for, or none. One on which
// anything can be read while it is idle, bytes or its close, is closed: they would be taken for
// the reply to the next request on it.
Transfers::Connection* Transfers::TakeIdle(const std::string& key) {
    for (const auto& connection : connections_) {
        if (connection->closed || connection->key != key || !connection->line.empty() ||
            connection->lastRequests) {
            continue;
        }
        if (!Readable(connection->socket)) return connection.get();
        Close(*connection);
    }
    return nullptr;
}

// The kept connection to `key` with the fewest requests on it, among those that have carried a
// reply and have room for another.
Transfers::Connection* Transfers::ShortestLine(const std::string& key) {
    Connection* shortest = nullptr;
    for (const auto& connection : connections_) {
        if (connection->closed || connection->key != key || connection->replies == 0 ||
            connection->lastRequests || connection->line.size() >= kPipelineDepth) {
            continue;
        }
        if (!shortest || connection->line.size() < shortest->line.size()) {
            shortest = connection.get();
        }
    }
    return shortest;
}

std::size_t Transfers::OpenTo(const std::string& key) const {
    return static_cast<std::size_t>(std::count_if(
        connections_.begin(), connections_.end(),
        [&](const auto& connection) { return !connection->closed && connection->key == key; }));
}

// Whether a connection to `key` has carried a reply in this run or is carrying one.
bool Transfers::Works(const std::string& key) { return HostOf(key).answered; }

Transfers::Host& Transfers::HostOf(const std::string& key) {
    const auto [found, added] = hosts_.try_emplace(key);
    if (added) found->second.allowed = connectionsPerHost_;
    return found->second;
}

// The reply to a request for the rest of a body cannot continue the bytes kept: the sink is
// emptied and the download begins again at its first address, without Range. The connection
// it came on is closed: the replies after it on it would be in doubt.
void Transfers::StartOver(Transfer& transfer) {
    Connection& connection = *transfer.connection;
    Detach(connection);
    Close(connection);
    transfer.sink->Reset();
    transfer.address = transfer.start;
    transfer.cookies.clear();
    transfer.redirects = 0;
    transfer.rangeFrom = 0;
    transfer.rangeLast.reset();
    Begin(transfer);
}

void Transfers::Enter(Transfer& transfer, Phase phase) {
    transfer.phase = phase;
    RestartClock(transfer);
}

// Only the transfer whose reply is next on its connection runs a time limit: the connection
// limit while connecting, the stall limit after. A waiting one runs none.
void Transfers::RestartClock(Transfer& transfer) {
    switch (transfer.phase) {
        case Phase::Waiting:
        case Phase::Queued:
        case Phase::Ended:
            transfer.deadline = Clock::time_point::max();
            return;
        case Phase::Connecting:
            transfer.deadline = Clock::now() + std::chrono::milliseconds(limits_.connectTimeoutMs);
            return;
        case Phase::Sending:
        case Phase::ReadingHead:
        case Phase::ReadingBody:
            transfer.deadline = Clock::now() + std::chrono::milliseconds(limits_.stallTimeoutMs);
            return;
    }
}

void Transfers::StartWindow(Transfer& transfer) {
    transfer.windowEnd = Clock::now() + std::chrono::milliseconds(limits_.slowWindowMs);
    transfer.windowBytes = 0;
}

void Transfers::RestartClocks() {
    for (const auto& transfer : transfers_) {
        RestartClock(*transfer);
        if (transfer->replyStarted) StartWindow(*transfer);
    }
}

void Transfers::Fail(Transfer& transfer, std::exception_ptr failure) {
    if (Connection* connection = transfer.connection) {
        auto& line = connection->line;
        line.erase(std::find(line.begin(), line.end(), &transfer));
        transfer.connection = nullptr;
        Close(*connection);
    }
    transfer.failure = failure;
    Enter(transfer, Phase::Ended);
}

// Takes the first transfer off the connection's line: its reply ended one way or another.
Transfers::Transfer& Transfers::Detach(Connection& connection) {
    Transfer& transfer = *connection.line.front();
    connection.line.pop_front();
    transfer.connection = nullptr;
    return transfer;
}

// Ends the connection. The requests still on it had no byte of their replies: each is sent again.
void Transfers::Close(Connection& connection) {
    connection.closed = true;
    std::deque<Transfer*> line;
    line.swap(connection.line);
    for (Transfer* transfer : line) {
        transfer->connection = nullptr;
        SendAgain(*transfer);
    }
}

// A request that went out without a byte of its reply before its connection ended goes out
// again, within kMostRequestsAgain.
void Transfers::SendAgain(Transfer& transfer) {
    Settle(transfer, [&] {
        if (++transfer.requestsAgain > kMostRequestsAgain) {
            throw ServerGone("the connection to " + KeyOf(transfer.address) + " closed before " +
                             "the reply to " + ToString(transfer.address) + ", " +
                             std::to_string(transfer.requestsAgain) + " times");
        }
        Begin(transfer);
    });
}

// The first transfer of the connection had no byte of its reply when the connection ended:
// true when it goes on elsewhere. The server may close a kept connection at any moment it
// carries no request, and those behind the first say nothing of it; so on a connection that
// carried a reply the request is sent again. One that never did could not be opened.
bool Transfers::Unanswered(Transfer& transfer, Connection& connection) {
    if (transfer.replyStarted) return false;
    if (connection.replies == 0) return Refused(transfer, connection);
    // A server that closes without answering a request sent behind another's, before it answered
    // any such, does not take requests behind another's.
    Host& host = HostOf(connection.key);
    if (transfer.behind && connection.repliesInLine == 0) host.pipelines = false;
    if (connection.replies == 1 && ++host.closedAfterOneReply == kOneReplyConnectionsToLearn) {
        // Its idle connections would close before their next reply all the same.
        for (const auto& idle : connections_) {
            if (!idle->closed && idle->key == connection.key && idle->line.empty()) Close(*idle);
        }
    }
    Detach(connection);
    Close(connection);
    SendAgain(transfer);
    return true;
}

// A connection that carried no reply failed: when the host answered in this run, the request
// waits for room on the connections open there, and the host's connections are held to those
// (true). Else, or when none is open and the request's attempts are spent, the server is gone
// (false).
bool Transfers::Refused(Transfer& transfer, Connection& connection) {
    if (!keepConnections_ || !Works(connection.key)) return false;
    // The others open to the host, this one not counted.
    const std::size_t open = OpenTo(connection.key) - 1;
    if (open == 0 && ++transfer.refusals > kMostRequestsAgain) return false;
    Detach(connection);
    Close(connection);
    Host& host = HostOf(connection.key);
    host.allowed = std::max<std::size_t>(open, 1);
    host.retryAt = Clock::now() + std::chrono::milliseconds(limits_.reconnectPauseMs);
    Settle(transfer, [&] { Begin(transfer); });
    return true;
}

// Steps the connection as far as it can go without waiting. Its failures end its first transfer.
void Transfers::Pump(Connection& connection) {
    Transfer& first = *connection.line.front();
    try {
        if (connection.connecting) {
            if (!connection.socket.ContinueConnect(0)) return;
            connection.connecting = false;
            Enter(first, Phase::Sending);
        }
        Send(connection);
        Receive(connection);
    } catch (const platform::NetworkError& error) {
        Lost(connection, error.what());
    }
}

// Sends the requests on the connection in order, as far as the system takes them.
void Transfers::Send(Connection& connection) {
    for (Transfer* transfer : connection.line) {
        if (transfer->sent == transfer->request.size()) continue;
        const std::size_t sent = connection.socket.SendNow(
            transfer->request.data() + transfer->sent, transfer->request.size() - transfer->sent);
        transfer->sent += sent;
        if (transfer == connection.line.front() && sent > 0) {
            RestartClock(*transfer);
            if (transfer->sent == transfer->request.size()) Enter(*transfer, Phase::ReadingHead);
        }
        if (transfer->sent < transfer->request.size()) return;
    }
}

void Transfers::Receive(Connection& connection) {
    std::size_t taken = 0;
    while (!connection.closed && !connection.line.empty() && taken < kMostPerTurn) {
        const Phase phase = connection.line.front()->phase;
        if (phase != Phase::ReadingHead && phase != Phase::ReadingBody) return;
        const std::optional<std::size_t> received =
            connection.socket.ReceiveNow(buffer_.data(), buffer_.size());
        if (!received) return;
        if (*received == 0) {
            Closed(connection);
            return;
        }
        taken += *received;
        Take(connection, buffer_.data(), *received);
        // Requests that waited for the reply ahead of theirs may go out now.
        if (!connection.closed) Send(connection);
    }
}

// Hands the bytes received to the replies they belong to, in the order of the requests. Bytes
// for which no request waits close the connection: nobody asked for them.
void Transfers::Take(Connection& connection, const char* data, std::size_t size) {
    std::size_t at = 0;
    while (at < size && !connection.closed) {
        if (connection.line.empty()) {
            Close(connection);
            return;
        }
        Transfer& transfer = *connection.line.front();
        if (transfer.phase != Phase::ReadingHead && transfer.phase != Phase::ReadingBody) {
            // A reply before its request is wholly out answers nothing that was asked.
            Close(connection);
            return;
        }
        if (!transfer.replyStarted) StartWindow(transfer);
        transfer.replyStarted = true;
        HostOf(connection.key).answered = true;
        std::size_t fed = 0;
        Settle(transfer, [&] { fed = Feed(transfer, data + at, size - at); });
        transfer.windowBytes += fed;
        at += fed;
    }
}

// Takes the bytes of the transfer's reply that are among those given, no further than its end;
// returns how many.
std::size_t Transfers::Feed(Transfer& transfer, const char* data, std::size_t size) {
    std::size_t at = 0;
    while (transfer.phase == Phase::ReadingHead) {
        at += transfer.parser.FeedHead(data + at, size - at);
        // Interim replies do not keep a transfer alive: the final reply must begin within the
        // stall limit of the request.
        if (transfer.parser.FinalHeadStarted()) RestartClock(transfer);
        if (!transfer.parser.HeadComplete()) return at;
        switch (TakeHead(transfer)) {
            case AfterHead::AnotherHead:
                continue;
            case AfterHead::Nothing:
                return size;
            case AfterHead::NotTaken: {
                // Without kept connections its connection closes all the same: nothing of the
                // body is read.
                const DroppedBody body = keepConnections_ ? DropBody(transfer.parser, transfer.kind,
                                                                     data + at, size - at)
                                                          : DroppedBody{};
                EndReply(transfer, body.whole);
                return at + body.taken;
            }
            case AfterHead::Body:
                break;
        }
    }
    at += transfer.parser.FeedBody(data + at, size - at, *transfer.sink);
    RestartClock(transfer);
    if (transfer.parser.BodyComplete()) EndReply(transfer, true);
    return at;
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
    if (Connection* connection = transfer.connection) {
        Detach(*connection);
        if (keepConnections_ && reusable && transfer.kind != ReplyKind::Failure &&
            transfer.parser.EndedByFraming() && KeepsConnection(*transfer.head)) {
            ++connection->replies;
            if (transfer.behind) ++connection->repliesInLine;
            Host& host = HostOf(connection->key);
            host.allowed = std::max(host.allowed, OpenTo(connection->key));
            NextInLine(*connection);
        } else {
            Close(*connection);
        }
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
            Begin(transfer);
            return;
    }
}

// The reply on the connection ended by its framing: the next request's reply is read, or the
// connection is idle.
void Transfers::NextInLine(Connection& connection) {
    if (connection.line.empty()) {
        if (connection.lastRequests || !HostOf(connection.key).Reuses()) Close(connection);
        return;
    }
    Transfer& next = *connection.line.front();
    Enter(next, next.sent == next.request.size() ? Phase::ReadingHead : Phase::Sending);
}

// The server closed the connection in order.
void Transfers::Closed(Connection& connection) {
    Transfer& transfer = *connection.line.front();
    if (Unanswered(transfer, connection)) return;
    Detach(connection);
    Close(connection);
    Settle(transfer, [&] {
        transfer.parser.Closed();
        EndReply(transfer, false);
    });
}

// The connection failed (refused, reset): its first transfer fails, unless it goes on elsewhere.
void Transfers::Lost(Connection& connection, const std::string& reason) {
    Transfer& transfer = *connection.line.front();
    if (Unanswered(transfer, connection)) return;
    Fail(transfer, std::make_exception_ptr(NetworkFailure(transfer.address, reason)));
}

// A time limit or the floor the transfer ran into ends it.
void Transfers::CheckClocks(Transfer& transfer, Clock::time_point now) {
    if (transfer.replyStarted && now >= transfer.windowEnd) {
        // A reply that moves, but too slowly to ever end: the server is gone all the same.
        if (transfer.windowBytes < limits_.leastBytesPerWindow) {
            Fail(transfer, std::make_exception_ptr(ServerGone(
                               "fewer than " + std::to_string(limits_.leastBytesPerWindow) +
                               " bytes received in " + std::to_string(limits_.slowWindowMs) +
                               " ms from " + ToString(transfer.address))));
            return;
        }
        StartWindow(transfer);
    }
    if (now < transfer.deadline) return;
    // A connection not made, or no byte, within its time limit: the server is gone, unless the
    // connection never carried a reply and another to the host does.
    if (Connection* connection = transfer.connection; connection && !transfer.replyStarted) {
        if (connection->replies == 0 && Refused(transfer, *connection)) return;
        // A server that leaves a request sent behind another's unanswered, having answered none
        // such, does not take them: the request goes out again, and the host's one at a time.
        if (transfer.behind && connection->repliesInLine == 0) {
            HostOf(connection->key).pipelines = false;
            Detach(*connection);
            Close(*connection);
            SendAgain(transfer);
            return;
        }
    }
    const ServerGone failure =
        transfer.phase == Phase::Connecting
            ? NetworkFailure(transfer.address, "connecting to " + KeyOf(transfer.address) +
                                                   " timed out after " +
                                                   std::to_string(limits_.connectTimeoutMs) + " ms")
            : ServerGone("no data received for " + std::to_string(limits_.stallTimeoutMs) +
                         " ms from " + ToString(transfer.address));
    Fail(transfer, std::make_exception_ptr(failure));
}

std::vector<Transfers::Ended> Transfers::Step(std::chrono::milliseconds longest) {
    const auto collect = [this] {
        connections_.remove_if([](const auto& connection) { return connection->closed; });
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
    const Clock::time_point sliceEnd = Clock::now() + std::min(longest, platform::kLongestWait);
    for (;;) {
        for (const auto& transfer : transfers_) {
            if (transfer->phase == Phase::Waiting) Settle(*transfer, [&] { Place(*transfer); });
        }
        std::vector<Connection*> busy;
        std::vector<platform::SocketWait> waits;
        for (const auto& connection : connections_) {
            if (connection->closed || connection->line.empty()) continue;
            busy.push_back(connection.get());
            // Requests still to go out wait for room to send; the replies come meanwhile.
            const bool unsent = std::any_of(
                connection->line.begin(), connection->line.end(),
                [](const Transfer* transfer) { return transfer->sent < transfer->request.size(); });
            waits.push_back({&connection->socket, connection->connecting || unsent, false});
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(sliceEnd - Clock::now()).count();
        try {
            platform::WaitForSockets(waits, static_cast<int>(std::max<decltype(left)>(left, 0)));
        } catch (const platform::NetworkError&) {
            // The wait itself failed: each connection then finds its own error below.
            for (platform::SocketWait& wait : waits) wait.ready = true;
        }
        for (std::size_t index = 0; index < busy.size(); ++index) {
            Connection& connection = *busy[index];
            if (waits[index].ready && !connection.closed && !connection.line.empty()) {
                Pump(connection);
            }
        }
        const Clock::time_point now = Clock::now();
        for (const auto& transfer : transfers_) {
            if (transfer->phase != Phase::Ended) CheckClocks(*transfer, now);
        }
        ended = collect();
        if (!ended.empty() || Clock::now() >= sliceEnd) return ended;
    }
}

}  // namespace updater::http
