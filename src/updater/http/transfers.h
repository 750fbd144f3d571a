// Downloads run side by side on the program's one thread, over non-blocking connections: the
// caller steps them in slices of at most platform::kLongestWait and does its own work between
// the slices (in the launcher: repaint the window and take a stop). No thread and no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/wait.h"
#include "updater/http/body_sink.h"
#include "updater/http/reply_parser.h"
#include "updater/http/transfer_error.h"
#include "updater/limits.h"

namespace updater::http {

// The time limits of a transfer and the pause before a cut one is tried again (limits.h); tests
// shorten them. The limits count only the time spent in Transfers::Step().
struct TimeLimits {
    // A connection attempt, the name look-up included, that takes longer fails.
    int connectTimeoutMs = static_cast<int>(kConnectTimeout.count());
    // A transfer that receives no byte for this long fails; a slow one that keeps moving above the
    // floor below does not.
    int stallTimeoutMs = static_cast<int>(kStallTimeout.count());
    // A cut transfer that is tried again (Downloads) starts again after this pause.
    int resumePauseMs = static_cast<int>(std::chrono::milliseconds(kResumePause).count());
    // From the first byte of a reply on, a transfer that receives fewer than
    // `leastBytesPerWindow` bytes in one window of `slowWindowMs` fails.
    int slowWindowMs = static_cast<int>(kSlowWindow.count());
    std::uint64_t leastBytesPerWindow = kLeastBytesPerWindow;
    // With kept connections, a connection to a server that answered in this run that could not be
    // opened is tried again after this pause.
    int reconnectPauseMs = static_cast<int>(std::chrono::milliseconds(kReconnectPause).count());
};

class Transfers {
  public:
    using Id = std::uint64_t;
    // No bound on the connections to one host: each request that finds no idle one opens one.
    static constexpr std::size_t kAnyNumberOfConnections = static_cast<std::size_t>(-1);

    // How a transfer ended: with no failure once its body is whole in its sink, else with its
    // TransferError (a ServerGone where the server could not be reached or let the connection go
    // before its reply was complete).
    struct Ended {
        Id id = 0;
        std::exception_ptr failure;
    };

    // With `keepConnections`, a connection whose reply ended by its framing and lets it carry
    // another request is kept for the next request to the same host name and port; every other
    // one is closed once its reply is read (a Connection: close or HTTP/1.0 reply, a body read
    // until the close, a failed transfer). A failure reply, or a redirect whose body did not come
    // whole with its head (DropBody), is read no further than its head and its connection closed.
    // Without, every request opens its own connection (Get's way).
    //
    // With `keepConnections`, at most `connectionsPerHost` connections to one host name and port
    // are open at once. A request that finds none idle and no room for another connection goes
    // behind the replies on the kept connection with the shortest line, up to kPipelineDepth
    // requests a connection, or waits for room; only a connection that has carried a reply takes
    // more than one. Its replies are taken in the order of the requests, each by its framing;
    // the requests behind a reply that ends its connection (a failure, a close, a reply that does
    // not fit its request, bytes nobody asked for) had no byte of their own and are sent again on
    // another connection, at most kMostRequestsAgain times each. A host whose connection closes
    // with requests in line before it answered one sent behind another takes one at a time from
    // then on; one kOneReplyConnectionsToLearn of whose kept connections closed after their
    // first reply, before a byte of the next, gets a connection for each request. A new
    // connection that fails before a byte of its reply, to a host that answered a
    // request in this run, is no failure: its request waits for room on the connections open
    // there, and no connection is opened there before the reconnect pause; another beyond those
    // that work is tried after each pause, one at a time. Where none is open, the request's
    // attempts count, and after kMostRequestsAgain more the server is gone. A request waiting in
    // line or for room runs no time limit; its own start when its reply is next.
    Transfers(bool keepConnections, TimeLimits limits,
              std::size_t connectionsPerHost = kAnyNumberOfConnections);
    ~Transfers();
    Transfers(const Transfers&) = delete;
    Transfers& operator=(const Transfers&) = delete;

    // Starts a download of `address` into `sink` (which outlives it), with the request, the
    // redirects, the cookies and the reply rules of client.h. With `rangeFrom` not 0, the sink
    // holds that many bytes of the body already, kept from a transfer that was cut: each request
    // asks for the rest only (a Range header) and a redirect leaves the sink as it is; the final
    // reply decides (JudgeResumedReply): a 206 that continues the bytes kept is appended, a whole
    // body (200) is written after sink.Reset(), and after a 416 or a range that does not fit the
    // sink is emptied (sink.Reset()) and the download starts over from its first address, without
    // Range and without the cookies of the attempt before. A kept connection to its host and port
    // is taken when there is one on which nothing arrived while it was idle (no byte, no close);
    // else one is opened (its name is looked up without blocking, within the connection's time
    // limit). A failure to start is reported by the next Step(). `replyHead`, when set, sees the
    // head of each final reply, as Options::replyHead.
    Id Start(const std::string& address, BodySink& sink, std::uint64_t rangeFrom = 0,
             std::function<void(const ReplyHead&)> replyHead = {});
    // Starts a download of the piece of the file at `address` from byte `first` to byte `last`
    // (counted from 0, as Range counts them), of a file of `complete` bytes when given: each
    // request asks for that piece ("Range: bytes=first-last") and a redirect leaves the sink as
    // it is. A 206 whose one Content-Range is exactly that piece (of `complete` bytes, where the
    // server names the length) goes to the sink, which holds nothing of it before. A whole body
    // (200) is written after sink.Reset(): a sink that was Reset() so holds the whole file. A 416
    // or a 206 that is not that piece ends the download with UnusableRange, its body unread.
    Id StartPiece(const std::string& address, BodySink& sink, std::uint64_t first,
                  std::uint64_t last, std::optional<std::uint64_t> complete = std::nullopt);
    // Ends a download at once, closing its connection.
    void Abandon(Id id);

    // Waits on the network for at most `longest` (one slice of platform::kLongestWait unless the
    // caller has work of its own to go on with), moves on every download that can, and returns
    // those that ended meanwhile. A failure of a sink (a file that cannot be written) goes on to
    // the caller as it is.
    std::vector<Ended> Step(std::chrono::milliseconds longest = platform::kLongestWait);
    // Starts the time limits of every download anew: they count only time spent waiting on the
    // network, and the caller did something else (a message box was open, say).
    void RestartClocks();

  private:
    struct Connection;
    struct Transfer;

    // Where a transfer stands. Enter() alone changes it, and starts the time limit of the new
    // phase: the connection limit while connecting, the stall limit after.
    enum class Phase {
        // No connection to its host has room for the request yet.
        Waiting,
        // The connection attempt is under way (a kept connection skips it).
        Connecting,
        // The request is on a kept connection behind another whose reply is being read.
        Queued,
        // The request is going out.
        Sending,
        // The head of the reply is awaited or being read; interim heads are passed over.
        ReadingHead,
        // The body of a success goes to the sink.
        ReadingBody,
        // Done, with or without a failure: the next Step() reports it.
        Ended,
    };
    // What follows a head just taken.
    enum class AfterHead {
        // It was an interim head: the next head is read.
        AnotherHead,
        // Its body goes to the sink (ReadingBody), perhaps complete already.
        Body,
        // It is not taken (a failure, a redirect): its body is not read (DropBody aside).
        NotTaken,
        // The reply ended with its head: the transfer ended, or its next request has begun.
        Nothing,
    };

    struct Host;

    Id Launch(std::unique_ptr<Transfer> transfer, const std::string& address);
    void Begin(Transfer& transfer);
    void Place(Transfer& transfer);
    void Open(Transfer& transfer, const std::string& key);
    void Join(Connection& connection, Transfer& transfer);
    Connection* TakeIdle(const std::string& key);
    Connection* ShortestLine(const std::string& key);
    std::size_t OpenTo(const std::string& key) const;
    bool Works(const std::string& key);
    Host& HostOf(const std::string& key);
    void StartOver(Transfer& transfer);
    void Pump(Connection& connection);
    void Send(Connection& connection);
    void Receive(Connection& connection);
    void Take(Connection& connection, const char* data, std::size_t size);
    std::size_t Feed(Transfer& transfer, const char* data, std::size_t size);
    AfterHead TakeHead(Transfer& transfer);
    void EndReply(Transfer& transfer, bool reusable);
    void NextInLine(Connection& connection);
    void Closed(Connection& connection);
    void Lost(Connection& connection, const std::string& reason);
    Transfer& Detach(Connection& connection);
    bool Unanswered(Transfer& transfer, Connection& connection);
    bool Refused(Transfer& transfer, Connection& connection);
    void Close(Connection& connection);
    void SendAgain(Transfer& transfer);
    void Fail(Transfer& transfer, std::exception_ptr failure);
    template <typename Action>
    void Settle(Transfer& transfer, Action action);
    void Enter(Transfer& transfer, Phase phase);
    void RestartClock(Transfer& transfer);
    void StartWindow(Transfer& transfer);
    void CheckClocks(Transfer& transfer, std::chrono::steady_clock::time_point now);

    bool keepConnections_;
    TimeLimits limits_;
    Id nextId_ = 1;
    std::size_t connectionsPerHost_;
    std::list<std::unique_ptr<Transfer>> transfers_;
    // Every open connection, those that carry no request now kept for the next to their host and
    // port; a closed one stays until the end of the Step() that closed it.
    std::list<std::unique_ptr<Connection>> connections_;
    std::map<std::string, Host> hosts_;
    std::vector<char> buffer_;
};

}  // namespace updater::http
