// An HTTP server on 127.0.0.1 for tests of the download code: every request is recorded byte for
// byte, and each path can be answered by a scripted reply (any bytes, pauses, an early close) or
// from files in a folder.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

// What the server sends for one request: bytes in order with pauses between them. The
// connection closes after the last step, unless the server keeps connections (see
// HttpTestServer::KeepConnections) and the reply does not ask for the close.
class Reply {
  public:
    Reply& Send(const std::string& bytes);
    Reply& Pause(int ms);
    // Sends `bytes` in pieces of `piece` bytes, pausing `pauseMs` before each piece.
    Reply& Drip(const std::string& bytes, std::size_t piece, int pauseMs);
    // Closes the connection once `count` bytes of the reply have gone out.
    Reply& CloseAfter(std::size_t count);
    // Closes the connection after the reply also where the server keeps connections (a reply
    // that says "Connection: close", an HTTP/1.0 reply, a body that ends with the close).
    Reply& ThenClose();
    // Ends the connection with a reset (RST) where it would otherwise close it in order.
    Reply& Reset();

    // After the steps, sends `piece` again and again, each time after a pause of `pauseMs`, until
    // the client lets the connection go or the server stops: a body without end, or a trickle.
    Reply& Endless(const std::string& piece, int pauseMs = 0);
    // "HTTP/1.1 200 OK" with no length, then `start` and `piece` without end.
    static Reply EndlessBody(const std::string& start, const std::string& piece);

    // "HTTP/1.1 <status> <reason>\r\n", the headers, Content-Length and the body.
    static Reply WithBody(int status, const std::string& body,
                          const std::vector<std::string>& headers = {});
    static Reply Redirect(int status, const std::string& location,
                          const std::vector<std::string>& headers = {});
    // "HTTP/1.1 <status> <reason>\r\n" with the usual reason phrase.
    static std::string StatusLine(int status);

    struct Step {
        int pauseMs = 0;
        std::string bytes;
    };
    const std::vector<Step>& Steps() const { return steps_; }
    std::optional<std::size_t> Limit() const { return limit_; }
    bool Closes() const { return closes_; }
    bool Resets() const { return reset_; }
    const std::string& EndlessPiece() const { return endless_; }
    int EndlessPauseMs() const { return endlessPauseMs_; }

  private:
    std::vector<Step> steps_;
    std::optional<std::size_t> limit_;
    bool closes_ = false;
    bool reset_ = false;
    std::string endless_;
    int endlessPauseMs_ = 0;
};

// How a server that has gone away treats each request it still receives.
enum class Gone {
    // Closes the connection in order without a byte of reply.
    Close,
    // Drops the connection with a reset (RST).
    Reset,
    // Never answers: holds the connection open, silent, until the server stops.
    Silent,
};

// Changes to the answer for one path, whether scripted or served from a file.
struct Adjustment {
    // A pause before the first byte of the reply.
    int delayMs = 0;
    // A pause between the head and the body of a file's reply.
    int bodyDelayMs = 0;
    // Close the connection after this many bytes of the reply; with cutReplies, only in the
    // first that many replies, the later ones going whole.
    std::optional<std::size_t> closeAfter;
    std::optional<std::size_t> cutReplies;
    // Sends a file's body in pieces of this many bytes, pausing dripPauseMs before each.
    std::optional<std::size_t> dripPiece;
    int dripPauseMs = 0;
    // Extra header lines ("Name: value") of a file's reply.
    std::vector<std::string> headers;
    // Holds the reply back until this many requests have come in, for at most holdLimitMs, so
    // that a client shows whether it sends that many side by side.
    std::size_t holdUntilRequests = 0;
    // Holds the reply back until this many requests are in at once with their replies not begun
    // (this one and those sent behind it included), for at most holdLimitMs: a client that sends
    // one request at a time on each connection has at most one a connection.
    std::size_t holdUntilWaiting = 0;
    int holdLimitMs = 5000;

    // Replies nobody asked for, and replies that answer what was not asked.
    // After the reply, a pause of this many milliseconds, then a whole reply that no request asked
    // for (a 200 with a body of kStrayBody), on the same connection.
    std::optional<int> strayReplyAfterMs;
    // A file's reply to a request without Range is a 206 with the first this many bytes only.
    std::optional<std::size_t> unaskedPartial;
    // In place of the reply: "100 Continue" interim replies, one every this many milliseconds
    // (0: as fast as the connection takes them), until the client or the server stops.
    std::optional<int> interimEveryMs;
};

// The body of the reply that no request asked for (Adjustment::strayReplyAfterMs): 31 bytes.
inline const std::string kStrayBody = "stray bytes nobody asked for!!\n";

class HttpTestServer {
  public:
    // Listens on an ephemeral port of 127.0.0.1 and serves on its own thread until destroyed.
    HttpTestServer();
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    std::uint16_t Port() const { return port_; }
    // "http://127.0.0.1:<port>" + path.
    std::string Url(const std::string& path) const;

    // Every request for exactly `path` (the request target as sent) gets `reply`.
    void Answer(const std::string& path, const Reply& reply);
    // The n-th request for exactly `path` gets the n-th of `replies`, and every request after
    // the last of them gets the last.
    void AnswerInTurn(const std::string& path, std::vector<Reply> replies);
    // Requests under `prefix` are answered with the file of the same relative name in `folder`
    // (200 with Content-Length), or 404 when there is none. A request with "Range: bytes=N-"
    // or "Range: bytes=N-M" gets a 206 with the bytes from N on (to M, or the end of the file
    // when it ends before), or a 416 when N is not inside the file, as a web server answers it.
    void ServeFiles(const std::string& prefix, const std::string& folder);
    void Adjust(const std::string& path, const Adjustment& adjustment);
    // Appends every request to `file` as "REQUEST <length>\n", the raw bytes, "\n".
    void LogRequestsTo(const std::string& file);
    // Reads further requests on a connection after each reply (HTTP/1.1 persistent connections)
    // instead of closing it; a reply that ThenClose()s, or is cut by CloseAfter, still closes.
    void KeepConnections(bool keep);
    // Writes the number of connections accepted so far into `file` after each accept.
    void CountConnectionsIn(const std::string& file);
    // Once `answered` requests have been received, every later request, whatever its path, is
    // recorded and then treated as `how` says: the server has gone away in the middle of a
    // release.
    void GoneAfter(std::size_t answered, Gone how);
    // Closes each connection in order after its `replies`-th reply, whatever requests came on it
    // behind that one: a server that limits the requests of a connection. With
    // `whenTheNextComes`, only once the next request has come, unanswered: the client cannot see
    // the close coming before it sends.
    void CloseAfterReplies(std::size_t replies, bool whenTheNextComes = false);
    // The connections of these numbers (from 1 in order of accepting) are reset at once, before a
    // byte is read: a server at its connection limit, while the others work.
    void RefuseConnections(const std::set<std::size_t>& connections);

    // Every request so far, bytes exactly as received, in order of arrival.
    std::vector<std::string> Requests() const;
    // The request target of each request so far.
    std::vector<std::string> RequestPaths() const;
    // The connections accepted so far.
    std::size_t Connections() const { return connections_; }
    // The connection (numbered from 1 in order of accepting) that each request so far came on.
    std::vector<std::size_t> RequestConnections() const;
    // The most requests that were in at one time with their replies not yet begun: a client
    // that waits for each reply before its next request never has more than one.
    std::size_t MostWaiting() const;

  private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    // What came in on one connection: the requests not yet answered, each with how a server
    // gone treats it, and the bytes of the next one.
    struct Arrivals {
        std::deque<std::pair<std::string, std::optional<Gone>>> requests;
        std::string bytes;
    };

    void AcceptLoop();
    void Serve(int fd, std::size_t connection);
    // Waits at most `waitMs` for bytes of the connection and records the requests they complete;
    // false once the connection or the server ends, or a request grows beyond all bounds.
    bool ReadRequests(int fd, std::size_t connection, Arrivals& arrivals, int waitMs);
    // The reply to `request`; `adjustment` receives its path's adjustment.
    Reply ReplyFor(const std::string& request, Adjustment& adjustment);
    // Sends the reply; false when the connection was closed or cut short on the way.
    bool Play(int fd, const Reply& reply);
    // Sends interim replies as Adjustment::interimEveryMs says until the connection or the
    // server stops.
    void SendInterims(int fd, int everyMs);
    bool PauseUnlessStopping(int ms) const;

    // The port comes first: the listener's initialisation sets it.
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    // The replies for a path, and how many requests for it came so far.
    std::map<std::string, std::pair<std::vector<Reply>, std::size_t>> answers_;
    std::map<std::string, Adjustment> adjustments_;
    std::string filePrefix_;
    std::string fileFolder_;
    std::string logFile_;
    std::optional<std::pair<std::size_t, Gone>> goneAfter_;
    std::optional<std::size_t> closeAfterReplies_;
    bool closeWhenTheNextComes_ = false;
    std::set<std::size_t> refused_;
    std::vector<std::string> requests_;
    std::vector<std::size_t> requestConnections_;
    bool keepConnections_ = false;
    std::size_t waiting_ = 0;
    std::size_t mostWaiting_ = 0;
    std::string connectionsFile_;
    std::atomic<std::size_t> connections_{0};
    std::list<Worker> workers_;
    std::thread acceptor_;
};

// A port of 127.0.0.1 whose listen queue is full and never served: a connection attempt to it
// gets no answer at all and runs into its time limit.
class UnansweredPort {
  public:
    UnansweredPort();
    ~UnansweredPort();
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;

    std::uint16_t Port() const { return port_; }

  private:
    // The port comes first: the listener's initialisation sets it.
    std::uint16_t port_ = 0;
    int listener_ = -1;
    int queued_ = -1;
};

// The request target of a raw request ("GET <target> HTTP/1.1"); the target may hold spaces.
std::string RequestTarget(const std::string& request);

}  // namespace test_support
