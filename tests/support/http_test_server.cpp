/*
 * Plays the HTTP server end of a test over plain sockets on 127.0.0.1. One thread accepts
 * connections and starts a worker thread for each; the worker queues the requests that arrive,
 * builds a reply for the one in front and plays it out step by step, with its pauses and cuts.
 * Settings, recorded requests and counters are shared under one mutex, which is released before
 * reply bytes go out or pauses are waited out. The stop flag is atomic, and pauses check it in
 * short slices, so destruction can join the threads without sitting out a long pause.
 */
#include "http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace test_support {
namespace {

// The longest a loop waits for a connection or for request bytes before it looks at stopping_
// again.
constexpr int kPollMs = 20;
// Bounds the bytes kept for one unfinished request: 1 MiB without a blank line ends the
// connection.
constexpr std::size_t kLongestRequest = 1024 * 1024;

const char* Reason(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        // A status without a case still gets a well-formed status line, for example "HTTP/1.1 418
        // Status".
        default:
            return "Status";
    }
}

// Builds everything up to and including the blank line that ends the head. The headers come
// without line ends, which are added here, and `length` has to match the body sent afterwards, or
// a client on a kept connection loses track of where the next reply starts.
std::string Head(int status, const std::vector<std::string>& headers, std::size_t length) {
    std::string head = Reply::StatusLine(status);
    for (const std::string& header : headers) head += header + "\r\n";
    return head + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Compares whole segments between slashes, so "a/../b" is caught at its second segment while
// "a..b" and "a/..b" pass. ReplyFor uses it to keep file paths from climbing out of the served
// folder.
bool HasDotDotSegment(const std::string& path) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find('/', start);
        if (path.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") ==
            0) {
            return true;
        }
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

// Returns nullopt when the file does not open, which ReplyFor turns into a 404. An empty file
// gives an empty string instead: inserting no characters marks the stream as failed, but str()
// still works.
std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The bytes a "Range: bytes=N-" or "Range: bytes=N-M" header of `request` asks for: N, and M
// when given; the forms the launcher sends.
struct AskedRange {
    std::size_t first = 0;
    std::optional<std::size_t> last;
};

// Accepts plain decimal digits only, with no sign or space. At most 18 digits keeps the value
// below 10^18, so stoull cannot run out of range and throw.
std::optional<std::size_t> Digits(const std::string& digits) {
    if (digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(std::stoull(digits));
}

// Returns nullopt for a missing header and for a form it does not take, and the file is then
// answered as if no range had been asked. "bytes=4-9" gives 4 and 9, "bytes=4-" gives 4 with no
// end; "bytes=-5", "bytes=9-4" and "bytes=0-1,5-6" give nothing. The header name is matched in
// exactly this spelling.
std::optional<AskedRange> RangeAsked(const std::string& request) {
    const std::string header = "\r\nRange: bytes=";
    const std::size_t at = request.find(header);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t first = at + header.size();
    const std::size_t dash = request.find('-', first);
    const std::size_t end = request.find("\r\n", first);
    // A dash beyond the line end belongs to a later header, not to this range.
    if (dash == std::string::npos || end == std::string::npos || dash > end) return std::nullopt;
    const std::optional<std::size_t> from = Digits(request.substr(first, dash - first));
    if (!from) return std::nullopt;
    if (dash + 1 == end) return AskedRange{*from, std::nullopt};
    const std::optional<std::size_t> last = Digits(request.substr(dash + 1, end - dash - 1));
    if (!last || *last < *from) return std::nullopt;
    return AskedRange{*from, last};
}

// A socket listening on an ephemeral port of 127.0.0.1; the port goes to `port`.
int ListenOnLoopback(int backlog, std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    // The port stays 0 from the zeroed address, which lets the kernel pick a free one at bind;
    // getsockname then reads back which one it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // close may overwrite errno, so the cause is saved first.
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "listen on 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

// Each step is a pause followed by bytes. Send adds one without a pause and Pause one without
// bytes, so calls chained one after another play in the order they were written.
Reply& Reply::Send(const std::string& bytes) {
    steps_.push_back({0, bytes});
    return *this;
}

Reply& Reply::Pause(int ms) {
    steps_.push_back({ms, ""});
    return *this;
}

// Ten bytes in pieces of 4 become steps of 4, 4 and 2 bytes, as substr stops at the end of the
// text. `piece` has to be at least 1, since the loop advances by it, and empty `bytes` add no step
// and so no pause.
Reply& Reply::Drip(const std::string& bytes, std::size_t piece, int pauseMs) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        steps_.push_back({pauseMs, bytes.substr(at, piece)});
    }
    return *this;
}

// Only stores the limit; Play counts the bytes over all steps, so it makes no difference whether
// this is called before or after Send. A later call replaces the earlier limit.
Reply& Reply::CloseAfter(std::size_t count) {
    limit_ = count;
    return *this;
}

Reply& Reply::ThenClose() {
    closes_ = true;
    return *this;
}

Reply& Reply::Reset() {
    reset_ = true;
    return *this;
}

Reply& Reply::Endless(const std::string& piece, int pauseMs) {
    endless_ = piece;
    endlessPauseMs_ = pauseMs;
    return *this;
}

// The head names no length and announces the close, so a client has to take everything up to the
// end of the connection as the body.
Reply Reply::EndlessBody(const std::string& start, const std::string& piece) {
    return Reply().Send(StatusLine(200) + "Connection: close\r\n\r\n" + start).Endless(piece);
}

Reply Reply::WithBody(int status, const std::string& body,
                      const std::vector<std::string>& headers) {
    return Reply().Send(Head(status, headers, body.size()) + body);
}

// The empty body still carries "Content-Length: 0", so the reply has a definite end and the
// connection can be kept for the next request.
Reply Reply::Redirect(int status, const std::string& location,
                      const std::vector<std::string>& headers) {
    std::vector<std::string> all = headers;
    all.push_back("Location: " + location);
    return WithBody(status, "", all);
}

std::string Reply::StatusLine(int status) {
    return "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
}

// The kernel completes the handshake of a queued connection without any accept call, so the
// connect below succeeds although nobody ever serves the port.
UnansweredPort::UnansweredPort() : listener_(ListenOnLoopback(0, port_)) {
    // With a backlog of 0 the kernel queues one connection; this one fills the queue, so the
    // handshake of every later attempt is dropped.
    queued_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    if (queued_ < 0 ||
        ::connect(queued_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        // The destructor does not run when a constructor throws, so both sockets are closed by
        // hand, after errno has been saved.
        if (queued_ >= 0) ::close(queued_);
        ::close(listener_);
        throw std::system_error(error, std::generic_category(), "fill the listen queue");
    }
}

UnansweredPort::~UnansweredPort() {
    ::close(queued_);
    ::close(listener_);
}

std::string RequestTarget(const std::string& request) {
    const std::string line = request.substr(0, request.find_first_of("\r\n"));
    const std::size_t first = line.find(' ');
    const std::size_t last = line.rfind(' ');
    if (first == std::string::npos || last <= first) return "";
    return line.substr(first + 1, last - first - 1);
}

// The thread starts in the body, when all members are initialised, because AcceptLoop uses them at
// once.
HttpTestServer::HttpTestServer() : listener_(ListenOnLoopback(64, port_)) {
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
    // The order matters: the acceptor is joined first, since until then it may still add to
    // workers_, which no lock guards. The listener is closed last, when no thread can poll it any
    // more.
    stopping_ = true;
    acceptor_.join();
    for (Worker& worker : workers_) worker.thread.join();
    ::close(listener_);
}

std::string HttpTestServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpTestServer::Answer(const std::string& path, const Reply& reply) {
    AnswerInTurn(path, {reply});
}

void HttpTestServer::AnswerInTurn(const std::string& path, std::vector<Reply> replies) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Setting a path again also starts its count from 0, so the next request gets the first of the
    // new replies. `replies` needs at least one entry, because ReplyFor picks by size() - 1.
    answers_[path] = {std::move(replies), 0};
}

void HttpTestServer::ServeFiles(const std::string& prefix, const std::string& folder) {
    const std::lock_guard<std::mutex> lock(mutex_);
    filePrefix_ = prefix;
    fileFolder_ = folder;
}

void HttpTestServer::Adjust(const std::string& path, const Adjustment& adjustment) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Replaces the whole earlier adjustment for the path, including what was left of its
    // cutReplies count.
    adjustments_[path] = adjustment;
}

void HttpTestServer::LogRequestsTo(const std::string& file) {
    const std::lock_guard<std::mutex> lock(mutex_);
    logFile_ = file;
}

void HttpTestServer::KeepConnections(bool keep) {
    const std::lock_guard<std::mutex> lock(mutex_);
    keepConnections_ = keep;
}

std::size_t HttpTestServer::MostWaiting() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return mostWaiting_;
}

void HttpTestServer::CountConnectionsIn(const std::string& file) {
    const std::lock_guard<std::mutex> lock(mutex_);
    connectionsFile_ = file;
}

std::vector<std::size_t> HttpTestServer::RequestConnections() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return requestConnections_;
}

void HttpTestServer::CloseAfterReplies(std::size_t replies, bool whenTheNextComes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    closeAfterReplies_ = replies;
    closeWhenTheNextComes_ = whenTheNextComes;
}

void HttpTestServer::RefuseConnections(const std::set<std::size_t>& connections) {
    const std::lock_guard<std::mutex> lock(mutex_);
    refused_ = connections;
}

void HttpTestServer::GoneAfter(std::size_t answered, Gone how) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // With `answered` at 0 the server is gone from the first request on. A second call replaces
    // the first.
    goneAfter_.emplace(answered, how);
}

std::vector<std::string> HttpTestServer::Requests() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::string> HttpTestServer::RequestPaths() const {
    std::vector<std::string> paths;
    // Requests() takes the lock and returns a copy. Locking here as well would lock the same
    // non-recursive mutex twice on one thread.
    for (const std::string& request : Requests()) paths.push_back(RequestTarget(request));
    return paths;
}

void HttpTestServer::AcceptLoop() {
    while (!stopping_) {
        // Joins the workers that have finished, so that threads do not pile up over a long test.
        // `done` is set as the last act of a worker, so this join does not wait for a connection
        // still being served.
        workers_.remove_if([](Worker& worker) {
            if (!*worker.done) return false;
            worker.thread.join();
            return true;
        });
        pollfd entry{listener_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the loop head, where stopping_ is checked.
        if (::poll(&entry, 1, kPollMs) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Only this thread counts up, so the numbers run from 1 in order of accepting, as
        // RefuseConnections and RequestConnections expect.
        const std::size_t connection = ++connections_;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!connectionsFile_.empty()) {
                // Truncating on each accept leaves just the latest count in the file. The
                // temporary stream closes at the end of the statement, so the number is on disk
                // for a reader before the connection is served.
                std::ofstream(connectionsFile_, std::ios::binary | std::ios::trunc) << connection;
            }
        }
        // The thread may finish before its list entry exists, so the flag lives on its own, shared
        // by both, and not inside the entry.
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back({std::thread([this, fd, connection, done] {
                                Serve(fd, connection);
                                ::close(fd);
                                *done = true;
                            }),
                            done});
    }
}

// Handles one connection until it ends. Breaking out of the loop closes the sending side in order
// at the bottom; the early returns skip that and leave the end to the close in AcceptLoop's
// worker.
void HttpTestServer::Serve(int fd, std::size_t connection) {
    Arrivals arrivals;
    std::size_t replies = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (refused_.count(connection) > 0) {
            // With a zero linger time, closing the socket sends a reset.
            const linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            return;
        }
    }
    for (;;) {
        // Requests that came in behind an earlier one are already queued and are answered without
        // reading again, in the order they arrived.
        while (arrivals.requests.empty()) {
            if (!ReadRequests(fd, connection, arrivals, kPollMs)) return;
        }
        // This copies the front entry, which pop_front then destroys.
        const auto [request, gone] = arrivals.requests.front();
        arrivals.requests.pop_front();
        bool keep = false;
        std::optional<std::size_t> closeAfterReplies;
        bool closeWhenTheNextComes = false;
        {
            // The settings are read afresh for each request, so a change made by the test during a
            // connection takes effect from the next reply.
            const std::lock_guard<std::mutex> lock(mutex_);
            keep = keepConnections_;
            closeAfterReplies = closeAfterReplies_;
            closeWhenTheNextComes = closeWhenTheNextComes_;
        }
        Reply reply;
        Adjustment adjustment;
        // Gone::Close has no branch of its own: the empty reply plays no bytes, and the check of
        // `gone` after it ends the connection in order.
        if (!gone) {
            reply = ReplyFor(request, adjustment);
        } else if (*gone == Gone::Reset) {
            reply.Reset();
        } else if (*gone == Gone::Silent) {
            while (PauseUnlessStopping(kPollMs)) {
            }
            return;
        }
        // Both thresholds are 0 by default, and no count is below 0, so an unadjusted reply is not
        // held at all.
        const auto holding = [&] {
            const std::lock_guard<std::mutex> lock(mutex_);
            return requests_.size() < adjustment.holdUntilRequests ||
                   waiting_ < adjustment.holdUntilWaiting;
        };
        // The counts are looked at again every 5 ms, and `held` adds up these slices, so
        // holdLimitMs is a limit on the slices and not an exact clock time. When it runs out, the
        // reply goes out anyway.
        for (int held = 0; holding() && held < adjustment.holdLimitMs; held += 5) {
            if (!PauseUnlessStopping(5)) break;
            // Requests sent behind this one on the same connection count as they come.
            ReadRequests(fd, connection, arrivals, 0);
        }
        {
            // ReadRequests counted this request as waiting when it arrived; it leaves the count
            // here, just before its reply begins.
            const std::lock_guard<std::mutex> lock(mutex_);
            --waiting_;
        }
        if (adjustment.interimEveryMs) {
            SendInterims(fd, *adjustment.interimEveryMs);
            return;
        }
        const bool played = Play(fd, reply);
        // Checked before the other ways to end, so a reply that was also cut short still ends with
        // a reset.
        if (reply.Resets()) {
            // With a zero linger time, closing the socket sends a reset and drops what is unsent.
            const linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            return;
        }
        ++replies;
        // A limit reached in Play makes `played` false, so a cut reply closes the connection even
        // when connections are kept.
        if (!played || !keep || gone || reply.Closes()) break;
        if (closeAfterReplies && replies >= *closeAfterReplies) {
            // With a limit of 2 and closeWhenTheNextComes, the second reply goes out and the
            // connection stays open until a third request has been read; that one is recorded but
            // gets no reply. Without the flag the loop is skipped and the close follows at once.
            while (closeWhenTheNextComes && arrivals.requests.empty() &&
                   ReadRequests(fd, connection, arrivals, kPollMs)) {
            }
            break;
        }
    }
    ::shutdown(fd, SHUT_WR);
}

bool HttpTestServer::ReadRequests(int fd, std::size_t connection, Arrivals& arrivals, int waitMs) {
    pollfd entry{fd, POLLIN, 0};
    if (stopping_) return false;
    // Nothing arriving in time is not an end: true tells the caller that the connection still
    // stands and it may try again.
    if (::poll(&entry, 1, waitMs) <= 0) return true;
    char buffer[4096];
    const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
    // 0 means the client has closed its side, a negative value that the connection failed.
    if (received <= 0) return false;
    // A request may be spread over several reads, and one read may hold several requests, so bytes
    // collect here until a blank line completes a request. Whatever follows the blank line is
    // taken as the start of the next one.
    arrivals.bytes.append(buffer, static_cast<std::size_t>(received));
    // Each complete request is recorded as it comes, also when it came behind another whose
    // reply is not yet out.
    for (std::size_t end = arrivals.bytes.find("\r\n\r\n"); end != std::string::npos;
         end = arrivals.bytes.find("\r\n\r\n")) {
        const std::string request = arrivals.bytes.substr(0, end + 4);
        arrivals.bytes.erase(0, end + 4);
        std::optional<Gone> gone;
        const std::lock_guard<std::mutex> lock(mutex_);
        // Compared before this request is recorded: with GoneAfter(3, ...) the third request sees
        // a size of 2 and is answered, the fourth sees 3 and is not. The size covers all
        // connections together.
        if (goneAfter_ && requests_.size() >= goneAfter_->first) gone = goneAfter_->second;
        requests_.push_back(request);
        requestConnections_.push_back(connection);
        // The count goes up first, so the peak includes this request.
        mostWaiting_ = std::max(mostWaiting_, ++waiting_);
        if (!logFile_.empty()) {
            // Opened and closed for each request under the lock, so entries from different
            // connections do not mix and the file is complete up to the latest request.
            std::ofstream log(logFile_, std::ios::binary | std::ios::app);
            log << "REQUEST " << request.size() << "\n" << request << "\n";
        }
        arrivals.requests.emplace_back(request, gone);
    }
    return arrivals.bytes.size() < kLongestRequest;
}

// Builds a fresh reply in sending order: the delay, then the scripted or file part, then a stray
// reply, and last the byte limit. A script takes precedence over files, and a path with neither
// gets a 404. The lock covers only the lookup, so the file is read without it.
Reply HttpTestServer::ReplyFor(const std::string& request, Adjustment& adjustment) {
    const std::string path = RequestTarget(request);
    std::optional<Reply> scripted;
    std::string prefix;
    std::string folder;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (const auto found = answers_.find(path); found != answers_.end()) {
            auto& [replies, served] = found->second;
            // The count runs on past the list while the index stops at its end: with two replies,
            // requests 1, 2 and 3 get indexes 0, 1 and 1.
            scripted = replies[std::min(served++, replies.size() - 1)];
        }
        if (const auto found = adjustments_.find(path); found != adjustments_.end()) {
            adjustment = found->second;
            if (std::optional<std::size_t>& cut = found->second.cutReplies) {
                // The copy in `adjustment` is what this reply uses, the stored one is what counts
                // down. With cutReplies at 2, the first two requests find 2 and 1 and are cut; the
                // third finds 0 and goes out whole.
                if (*cut == 0) adjustment.closeAfter.reset();
                if (*cut > 0) --*cut;
            }
        }
        prefix = filePrefix_;
        folder = fileFolder_;
    }
    Reply reply;
    if (adjustment.delayMs > 0) reply.Pause(adjustment.delayMs);
    if (scripted) {
        // The script is copied step by step behind the delay, as the stored reply must stay
        // unchanged for later requests. Its limit, close, reset and endless part are not steps and
        // are carried over one by one.
        for (const Reply::Step& step : scripted->Steps()) {
            reply.Pause(step.pauseMs).Send(step.bytes);
        }
        if (scripted->Limit()) reply.CloseAfter(*scripted->Limit());
        if (scripted->Closes()) reply.ThenClose();
        if (scripted->Resets()) reply.Reset();
        if (!scripted->EndlessPiece().empty()) {
            reply.Endless(scripted->EndlessPiece(), scripted->EndlessPauseMs());
        }
    } else {
        std::optional<std::string> content;
        // An empty prefix means that no folder is served. With prefix "/files/", a request for
        // "/files/a/b" opens "a/b" in the folder.
        if (!prefix.empty() && path.compare(0, prefix.size(), prefix) == 0 &&
            !HasDotDotSegment(path)) {
            content = ReadFile(folder + "/" + path.substr(prefix.size()));
        }
        const std::optional<AskedRange> asked = RangeAsked(request);
        // This also catches every range on an empty file, so the size() - 1 further down is not
        // reached with a size of 0.
        if (content && asked && asked->first >= content->size()) {
            reply.Send(Head(416, {"Content-Range: bytes */" + std::to_string(content->size())}, 0));
        } else if (content) {
            std::vector<std::string> headers = adjustment.headers;
            // A range that was asked for goes first. The partial size must be above 0, so that the
            // last position does not wrap below zero, and smaller than the file, so that the reply
            // really is partial.
            const bool unasked = !asked && adjustment.unaskedPartial &&
                                 *adjustment.unaskedPartial > 0 &&
                                 *adjustment.unaskedPartial < content->size();
            if (unasked) {
                // Written before the resize, because the total after the slash is the size of the
                // whole file: 4 of 10 bytes gives "bytes 0-3/10".
                headers.push_back("Content-Range: bytes 0-" +
                                  std::to_string(*adjustment.unaskedPartial - 1) + "/" +
                                  std::to_string(content->size()));
                content->resize(*adjustment.unaskedPartial);
            }
            if (asked) {
                // Positions are inclusive and the end is held to the file: for 10 bytes, "4-" and
                // "4-20" both end at 9, which gives "bytes 4-9/10" and 4 + 6 = 10 as the bound, so
                // 6 bytes are sent.
                const std::size_t last =
                    std::min(asked->last.value_or(content->size() - 1), content->size() - 1);
                headers.push_back("Content-Range: bytes " + std::to_string(asked->first) + "-" +
                                  std::to_string(last) + "/" + std::to_string(content->size()));
                *content = content->substr(asked->first, last - asked->first + 1);
            }
            // Content-Length is that of the bytes left after the cut, not of the whole file.
            reply.Send(Head(asked || unasked ? 206 : 200, headers, content->size()));
            reply.Pause(adjustment.bodyDelayMs);
            if (adjustment.dripPiece) {
                reply.Drip(*content, *adjustment.dripPiece, adjustment.dripPauseMs);
            } else {
                reply.Send(*content);
            }
        } else {
            const std::string body = "no such file: " + path + "\n";
            reply.Send(Head(404, {}, body.size()) + body);
        }
    }
    if (adjustment.strayReplyAfterMs) {
        reply.Pause(*adjustment.strayReplyAfterMs)
            .Send(Head(200, {}, kStrayBody.size()) + kStrayBody);
    }
    // Set last, so it replaces a limit that came from the script. The limit counts the head and a
    // stray reply too.
    if (adjustment.closeAfter) reply.CloseAfter(*adjustment.closeAfter);
    return reply;
}

bool HttpTestServer::Play(int fd, const Reply& reply) {
    // Without a limit the budget is the largest size_t, which no reply uses up.
    std::size_t budget = reply.Limit().value_or(static_cast<std::size_t>(-1));
    for (const Reply::Step& step : reply.Steps()) {
        if (!PauseUnlessStopping(step.pauseMs)) return false;
        const std::size_t count = std::min(budget, step.bytes.size());
        for (std::size_t sent = 0; sent < count;) {
            // send may take only part of the bytes, so the loop goes on from where it stopped.
            // MSG_NOSIGNAL turns a connection closed by the client into an error return instead of
            // a SIGPIPE that would end the test process.
            const ssize_t piece = ::send(fd, step.bytes.data() + sent, count - sent, MSG_NOSIGNAL);
            if (piece < 0 && errno == EINTR) continue;
            if (piece <= 0) return false;
            sent += static_cast<std::size_t>(piece);
        }
        budget -= count;
        // With a limit of 10 and steps of 6 and 8 bytes, 6 and then 4 go out and the rest is
        // dropped. A reply of exactly 10 bytes also returns false here and so closes the
        // connection.
        if (budget == 0) return false;
    }
    // A body without end goes on until the client lets the connection go.
    // A client that holds the connection without reading does not hold up the server's stop.
    for (const std::string& piece = reply.EndlessPiece(); !piece.empty();) {
        if (!PauseUnlessStopping(reply.EndlessPauseMs())) return false;
        pollfd writable{fd, POLLOUT, 0};
        const int ready = ::poll(&writable, 1, 50);
        if (ready < 0 && errno != EINTR) return false;
        // Timing out after 50 ms leads back to the pause, which checks for the stop.
        if (ready <= 0) continue;
        if ((writable.revents & (POLLERR | POLLHUP)) != 0) return false;
        if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
    }
    return true;
}

void HttpTestServer::SendInterims(int fd, int everyMs) {
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    std::string batch;
    // As fast as it goes: many at a time, so that the client is the one that is slow.
    for (int i = 0; i < (everyMs == 0 ? 2000 : 1); ++i) batch += interim;
    Reply interims;
    interims.Send(batch);
    while (Play(fd, interims) && PauseUnlessStopping(everyMs)) {
    }
}

// Sleeps in slices of at most 5 ms, so a stop is noticed soon even within a long pause. With 0 it
// does not sleep and just reports whether the server is still running.
bool HttpTestServer::PauseUnlessStopping(int ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (stopping_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 5)));
    }
    return !stopping_;
}

}  // namespace test_support
