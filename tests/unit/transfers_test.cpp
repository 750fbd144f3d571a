#include "updater/http/transfers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http_test_doubles.h"
#include "http_test_server.h"

namespace {

using test_support::HttpTestServer;
using test_support::Reply;
using updater::http::ServerGone;
using updater::http::TransferError;
using updater::http::Transfers;
using Strings = std::vector<std::string>;

// Runs one download to its end, asking for the body from byte `rangeFrom` on when that is not
// 0; its failure, if any.
std::optional<std::string> Fetch(Transfers& transfers, const std::string& address,
                                 RecordingSink& sink, std::uint64_t rangeFrom = 0) {
    transfers.Start(address, sink, rangeFrom);
    for (;;) {
        for (const Transfers::Ended& ended : transfers.Step()) {
            if (!ended.failure) return std::nullopt;
            try {
                std::rethrow_exception(ended.failure);
            } catch (const TransferError& failure) {
                return std::string(failure.what());
            }
        }
    }
}

// How a download ended: "" on success, else "gone: " or "failed: " and the failure; "running"
// when it has not ended within 10 s, far beyond the limits the tests give it.
std::string Outcome(Transfers& transfers, const std::string& address, RecordingSink& sink) {
    const Transfers::Id id = transfers.Start(address, sink);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        if (std::chrono::steady_clock::now() > giveUp) {
            transfers.Abandon(id);
            return "running";
        }
        for (const Transfers::Ended& ended : transfers.Step()) {
            if (!ended.failure) return "";
            try {
                std::rethrow_exception(ended.failure);
            } catch (const ServerGone& failure) {
                return std::string("gone: ") + failure.what();
            } catch (const TransferError& failure) {
                return std::string("failed: ") + failure.what();
            }
        }
    }
}

// What the first reply leaves for the request after it, to the same host and port.
struct ReuseCase {
    const char* what;
    Reply first;
    Strings requests;
    std::size_t connections;
    // How long the connection stays idle between the two downloads.
    int idleMs = 0;
};

void PrintTo(const ReuseCase& c, std::ostream* out) { *out << c.what; }

class ConnectionReuseTest : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(ConnectionReuseTest, TheNextRequestReusesTheConnectionOnlyWhenItMay) {
    const ReuseCase& c = GetParam();
    HttpTestServer server;
    server.KeepConnections(true);
    server.Answer("/a", c.first);
    server.Answer("/c", Reply::WithBody(200, "redirected"));
    server.Answer("/b", Reply::WithBody(200, "second"));
    Transfers transfers(true, {5000, 5000});
    RecordingSink first;
    Fetch(transfers, server.Url("/a"), first);
    std::this_thread::sleep_for(std::chrono::milliseconds(c.idleMs));
    RecordingSink second;
    EXPECT_EQ(Fetch(transfers, server.Url("/b"), second), std::nullopt);
    EXPECT_EQ(second.text, "second");
    EXPECT_EQ(server.RequestPaths(), c.requests);
    EXPECT_EQ(server.Connections(), c.connections);
    for (const std::string& request : server.Requests()) {
        EXPECT_EQ(request, ExpectedRequest(test_support::RequestTarget(request),
                                           "127.0.0.1:" + std::to_string(server.Port())));
    }
}

const Strings kAB{"/a", "/b"};

INSTANTIATE_TEST_SUITE_P(
    Replies, ConnectionReuseTest,
    ::testing::Values(
        ReuseCase{"Content-Length", Reply::WithBody(200, "first"), kAB, 1},
        ReuseCase{"chunked with trailers",
                  Reply().Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "5\r\nfirst\r\n0\r\nX-Sum: 1\r\n\r\n"),
                  kAB, 1},
        ReuseCase{"no body", Reply().Send("HTTP/1.1 204 No Content\r\n\r\n"), kAB, 1},
        ReuseCase{"interim reply first",
                  Reply().Send("HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n"
                               "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst"),
                  kAB, 1},
        ReuseCase{"redirect on the same host and port",
                  Reply::Redirect(302, "/c"),
                  {"/a", "/c", "/b"},
                  1},
        // A redirect's body is not waited for, nor read beyond a few KiB: its connection goes.
        ReuseCase{"redirect whose body comes after its head",
                  Reply()
                      .Send("HTTP/1.1 302 Found\r\nLocation: /c\r\nContent-Length: 5\r\n\r\n")
                      .Pause(100)
                      .Send("moved"),
                  {"/a", "/c", "/b"},
                  2},
        ReuseCase{"redirect with a body of 8 KiB",
                  Reply::WithBody(302, std::string(8192, 'm'), {"Location: /c"}),
                  {"/a", "/c", "/b"},
                  2},
        // The server below keeps these connections open all the same: only the client's reading
        // of the head drops them.
        ReuseCase{"Connection: close", Reply::WithBody(200, "first", {"Connection: close"}), kAB,
                  2},
        ReuseCase{"Connection: close among other options, any case",
                  Reply::WithBody(200, "first", {"Connection: keep-alive, CLOSE"}), kAB, 2},
        ReuseCase{"HTTP/1.0 reply",
                  Reply().Send("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nfirst"), kAB, 2},
        ReuseCase{"body read until the close",
                  Reply().Send("HTTP/1.1 200 OK\r\n\r\nfirst").ThenClose(), kAB, 2},
        ReuseCase{"failure reply, connection left open", Reply::WithBody(404, "missing"), kAB, 2},
        ReuseCase{"body cut short", Reply::WithBody(200, "first").CloseAfter(40), kAB, 2},
        ReuseCase{"bytes beyond the reply's end",
                  Reply().Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirstEXTRA"), kAB, 2},
        // Bytes that come while the connection is idle would be read as the reply to the next
        // request on it: the connection is closed instead.
        ReuseCase{"bytes beyond the reply's end, in a later read",
                  Reply()
                      .Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst")
                      .Pause(100)
                      .Send("EXTRA"),
                  kAB, 2, 400},
        ReuseCase{"a reply nobody asked for, sent while the connection is idle",
                  Reply::WithBody(200, "first")
                      .Pause(300)
                      .Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray"),
                  kAB, 2, 600},
        // The server closes a connection it kept, unannounced, once the reply is out: the next
        // request on it finds it closed before any byte of the reply and is sent again on a new
        // one, without a failure.
        ReuseCase{"kept connection closed by the server while idle",
                  Reply::WithBody(200, "first").ThenClose(), kAB, 2}));

TEST(ConnectionReuse, ARedirectToAnotherPortOpensAConnectionThereAndKeepsBoth) {
    HttpTestServer first;
    HttpTestServer other;
    first.KeepConnections(true);
    other.KeepConnections(true);
    first.Answer("/a", Reply::Redirect(302, other.Url("/c")));
    first.Answer("/b", Reply::WithBody(200, "b"));
    other.Answer("/c", Reply::WithBody(200, "c"));
    other.Answer("/d", Reply::WithBody(200, "d"));
    Transfers transfers(true, {5000, 5000});
    RecordingSink sink;
    EXPECT_EQ(Fetch(transfers, first.Url("/a"), sink), std::nullopt);
    EXPECT_EQ(sink.text, "c");
    EXPECT_EQ(Fetch(transfers, other.Url("/d"), sink), std::nullopt);
    EXPECT_EQ(Fetch(transfers, first.Url("/b"), sink), std::nullopt);
    EXPECT_EQ(first.RequestPaths(), (Strings{"/a", "/b"}));
    EXPECT_EQ(other.RequestPaths(), (Strings{"/c", "/d"}));
    EXPECT_EQ(first.Connections(), 1u);
    EXPECT_EQ(other.Connections(), 1u);
}

TEST(ConnectionReuse, WithoutKeepingEveryRequestHasItsOwnConnection) {
    HttpTestServer server;
    server.KeepConnections(true);
    server.Answer("/a", Reply::Redirect(302, "/c"));
    server.Answer("/c", Reply::WithBody(200, "c"));
    server.Answer("/b", Reply::WithBody(200, "b"));
    Transfers transfers(false, {5000, 5000});
    RecordingSink sink;
    EXPECT_EQ(Fetch(transfers, server.Url("/a"), sink), std::nullopt);
    EXPECT_EQ(Fetch(transfers, server.Url("/b"), sink), std::nullopt);
    EXPECT_EQ(server.RequestPaths(), (Strings{"/a", "/c", "/b"}));
    EXPECT_EQ(server.RequestConnections(), (std::vector<std::size_t>{1, 2, 3}));
}

// The rest of a cut body, past a redirect that sets a cookie: every request asks for the rest,
// and the redirect leaves the bytes kept in the sink. A 206 that continues them is appended; a
// 416 empties the sink and the download starts over from its first address, as a new download
// without Range (and without the cookies of the one before).
TEST(Resume, TheRestOfACutBodyPastARedirect) {
    HttpTestServer server;
    const std::string host = "127.0.0.1:" + std::to_string(server.Port());
    const std::string range = "Range: bytes=4-\r\n";
    server.Answer("/a", Reply::Redirect(302, "/b", {"Set-Cookie: c=1"}));
    server.AnswerInTurn(
        "/b", {Reply().Send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-6/7\r\n"
                            "Content-Length: 3\r\n\r\nefg"),
               Reply::WithBody(416, ""), Reply::WithBody(200, "abcdefg")});
    Transfers transfers(false, {5000, 5000});
    RecordingSink resumed("abcd");
    EXPECT_EQ(Fetch(transfers, server.Url("/a"), resumed, 4), std::nullopt);
    EXPECT_EQ(resumed.text, "abcdefg");
    EXPECT_EQ(resumed.resets, 0);

    RecordingSink restarted("abcX");
    EXPECT_EQ(Fetch(transfers, server.Url("/a"), restarted, 4), std::nullopt);
    EXPECT_EQ(restarted.text, "abcdefg");
    EXPECT_EQ(server.Requests(),
              (std::vector<std::string>{ExpectedRequest("/a", host, range),
                                        ExpectedRequest("/b", host, "Cookie: c=1\r\n" + range),
                                        ExpectedRequest("/a", host, range),
                                        ExpectedRequest("/b", host, "Cookie: c=1\r\n" + range),
                                        ExpectedRequest("/a", host),
                                        ExpectedRequest("/b", host, "Cookie: c=1\r\n")}));
}

// A piece of a file: a 206 for exactly that piece goes to the sink; a whole body (200) goes there
// after a Reset(); a 416 or another range ends the transfer with UnusableRange, its body unread
// and nothing asked for again: the file decides what follows.
TEST(Piece, TheReplyForAPieceOrTheWholeFile) {
    struct Case {
        const char* what;
        Reply reply;
        std::string body;
        int resets;
        bool unusable;
    };
    const auto partial = [](const std::string& range, const std::string& body) {
        return Reply().Send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + range +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                            body);
    };
    for (const Case& c : std::vector<Case>{
             {"the piece", partial("2-4/7", "cde"), "cde", 0, false},
             {"a 200", Reply::WithBody(200, "abcdefg"), "abcdefg", 1, false},
             {"a 416", Reply::WithBody(416, ""), "", 0, true},
             {"another piece", partial("2-5/7", "cdef"), "", 0, true},
             {"a file of another length", partial("2-4/8", "cde"), "", 0, true},
             {"a multipart reply",
              Reply().Send("HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; "
                           "boundary=B\r\nContent-Length: 8\r\n\r\n--B--\r\n\r\n"),
              "", 0, true}}) {
        SCOPED_TRACE(c.what);
        HttpTestServer server;
        server.Answer("/a", c.reply);
        Transfers transfers(true, {5000, 5000});
        RecordingSink sink;
        transfers.StartPiece(server.Url("/a"), sink, 2, 4, 7);
        std::vector<Transfers::Ended> ended;
        while (ended.empty()) ended = transfers.Step();
        bool unusable = false;
        if (ended.front().failure) {
            try {
                std::rethrow_exception(ended.front().failure);
            } catch (const updater::http::UnusableRange&) {
                unusable = true;
            } catch (const std::exception& other) {
                ADD_FAILURE() << other.what();
            }
        }
        EXPECT_EQ(unusable, c.unusable);
        EXPECT_EQ(sink.text, c.body);
        EXPECT_EQ(sink.resets, c.resets);
        EXPECT_EQ(server.Requests().size(), 1u);
        EXPECT_NE(server.Requests().front().find("\r\nRange: bytes=2-4\r\n"), std::string::npos);
    }
}

std::string Repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// What a reply makes of a download, with connections kept and without.
struct OutcomeCase {
    const char* what;
    Reply reply;
    // "" for success, else the start of the outcome ("failed: server answered 206").
    std::string outcome;
    // What the sink holds at the end, where the reply decides it.
    std::optional<std::string> body;
};

void PrintTo(const OutcomeCase& c, std::ostream* out) { *out << c.what; }

class ReplyOutcomeTest : public ::testing::TestWithParam<std::tuple<OutcomeCase, bool>> {};

TEST_P(ReplyOutcomeTest, Outcome) {
    const auto& [c, keep] = GetParam();
    HttpTestServer server;
    server.KeepConnections(keep);
    server.Answer("/a", c.reply);
    server.Answer("/c", Reply::WithBody(200, "redirected"));
    // A stall limit short enough for the slow cases, long enough for a busy machine, and a floor
    // of 48 bytes in each window of 2 s.
    updater::http::TimeLimits limits;
    limits.connectTimeoutMs = 5000;
    limits.stallTimeoutMs = 800;
    limits.slowWindowMs = 2000;
    limits.leastBytesPerWindow = 48;
    Transfers transfers(keep, limits);
    RecordingSink sink;
    const std::string outcome = Outcome(transfers, server.Url("/a"), sink);
    if (c.outcome.empty()) {
        EXPECT_EQ(outcome, "");
    } else {
        EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << outcome;
    }
    if (c.body) {
        EXPECT_EQ(sink.text, *c.body);
    }
}

const std::string kFinal = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const std::string kEndless(4096, 'x');
// 2^50 bytes.
const std::string kHugeLength = "Content-Length: 1125899906842624\r\n";

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyOutcomeTest,
    ::testing::Combine(
        ::testing::Values(
            // No Range was asked for: a part of the file must not pass for the whole.
            OutcomeCase{"206 to a request without Range",
                        Reply().Send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes "
                                     "0-3/10\r\nContent-Length: 4\r\n\r\nabcd"),
                        "failed: server answered 206 Partial Content to a request without Range",
                        ""},
            // Interim replies share the head's limit of 1,000 lines, two lines each at least.
            OutcomeCase{"interim replies within the head's limit",
                        Reply().Send(Repeated(kContinue, 400) + kFinal), "", "ok"},
            OutcomeCase{"a flood of interim replies",
                        Reply().Send(Repeated(kContinue, 5000) + kFinal),
                        "failed: reply has too many interim replies", ""},
            OutcomeCase{"interim replies whose headers pass the limit together",
                        Reply().Send(Repeated("HTTP/1.1 103 Early Hints\r\n" +
                                                  Repeated("Link: </x>\r\n", 200) + "\r\n",
                                              5) +
                                     kFinal),
                        "failed: reply has too many", ""},
            // The final reply must begin within the stall limit of the request, whatever comes
            // before it; once it has begun, its bytes keep the transfer alive.
            OutcomeCase{"interim replies that keep coming past the stall limit",
                        Reply().Drip(Repeated(kContinue, 8), kContinue.size(), 300).Send(kFinal),
                        "gone: no data received", ""},
            OutcomeCase{"a final reply that keeps coming past the stall limit",
                        Reply()
                            .Send(kContinue + "HTTP/1.1 200 OK\r\n")
                            .Drip("Content-Length: 2\r\n\r\nok", 5, 300),
                        "", "ok"},
            // The body of a reply that is not taken is not read: the download ends with the
            // head, as a failure or with the redirect followed.
            OutcomeCase{"a 404 whose body never ends",
                        Reply().Send("HTTP/1.1 404 Not Found\r\n\r\n").Endless(kEndless),
                        "failed: server answered 404 Not Found", ""},
            OutcomeCase{
                "a 404 of 2^50 bytes",
                Reply().Send("HTTP/1.1 404 Not Found\r\n" + kHugeLength + "\r\n").Endless(kEndless),
                "failed: server answered 404 Not Found", ""},
            OutcomeCase{"a chunked 500 whose body never ends",
                        Reply()
                            .Send("HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n")
                            .Endless("1000\r\n" + kEndless + "\r\n"),
                        "failed: server answered 500 Oops", ""},
            OutcomeCase{"a 404 whose body trickles",
                        Reply()
                            .Send("HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n")
                            .Drip(std::string(100, 'x'), 1, 300),
                        "failed: server answered 404 Not Found", ""},
            OutcomeCase{"a 302 of 2^50 bytes",
                        Reply()
                            .Send("HTTP/1.1 302 Found\r\nLocation: /c\r\n" + kHugeLength + "\r\n")
                            .Endless(kEndless),
                        "", "redirected"},
            OutcomeCase{"a chunked 302 whose body never ends",
                        Reply()
                            .Send("HTTP/1.1 302 Found\r\nLocation: /c\r\n"
                                  "Transfer-Encoding: chunked\r\n\r\n")
                            .Endless("1000\r\n" + kEndless + "\r\n"),
                        "", "redirected"},
            OutcomeCase{"a 302 whose body trickles",
                        Reply()
                            .Send("HTTP/1.1 302 Found\r\nLocation: /c\r\n"
                                  "Content-Length: 100\r\n\r\n")
                            .Drip(std::string(100, 'x'), 1, 300),
                        "", "redirected"},
            // A reply that keeps coming within the stall limit, but below the floor, fails.
            OutcomeCase{
                "a head that trickles",
                Reply()
                    .Send("HTTP/1.1 200 OK\r\n")
                    .Drip("X-Pad: " + std::string(60, 'p') + "\r\n" + kFinal.substr(17), 1, 300),
                "gone: fewer than 48 bytes received in 2000 ms", ""},
            OutcomeCase{"a body that trickles",
                        Reply()
                            .Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")
                            .Drip(std::string(100, 'x'), 1, 300),
                        "gone: fewer than 48 bytes received in 2000 ms", std::nullopt}),
        ::testing::Bool()));

// The floor with the program's own limits (a run of over a minute, a suite of its own): a link of
// 20 KB/s shared by the eight transfers a launcher runs at most, 2.5 KB/s each, one of them
// pausing just under the stall limit, never trips it; a reply that sends a byte every 25 s, each
// within the stall limit, fails one window after its first byte.
TEST(SlowLink, TheFloorStopsATrickleButNotASlowLink) {
    HttpTestServer server;
    const std::string body(162500, 's');
    const auto head = [](std::size_t length) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    for (int i = 0; i < 7; ++i) {
        server.Answer("/slow" + std::to_string(i),
                      Reply().Send(head(body.size())).Drip(body, 250, 100));
    }
    // 5 s, a pause of 29 s, then 30 s: the window from its first byte holds the pause.
    const std::string paused = body.substr(0, 87500);
    server.Answer("/paused", Reply()
                                 .Send(head(paused.size()))
                                 .Drip(paused.substr(0, 12500), 250, 100)
                                 .Pause(29000)
                                 .Drip(paused.substr(12500), 250, 100));
    server.Answer("/trickle", Reply().Send(head(100)).Drip(std::string(100, 't'), 1, 25000));
    Transfers transfers(true, {});
    std::map<Transfers::Id, std::string> names;
    std::map<std::string, RecordingSink> sinks;
    for (const std::string name : {"/slow0", "/slow1", "/slow2", "/slow3", "/slow4", "/slow5",
                                   "/slow6", "/paused", "/trickle"}) {
        names[transfers.Start(server.Url(name), sinks[name])] = name;
    }
    const auto start = std::chrono::steady_clock::now();
    std::map<std::string, std::string> outcomes;
    std::optional<long long> trickleEnded;
    while (outcomes.size() < names.size()) {
        for (const Transfers::Ended& ended : transfers.Step()) {
            const std::string& name = names.at(ended.id);
            outcomes[name] = "";
            if (!ended.failure) continue;
            try {
                std::rethrow_exception(ended.failure);
            } catch (const ServerGone& failure) {
                outcomes[name] = std::string("gone: ") + failure.what();
            } catch (const TransferError& failure) {
                outcomes[name] = std::string("failed: ") + failure.what();
            }
            if (name == "/trickle") {
                trickleEnded = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
            }
        }
    }
    for (const auto& [name, outcome] : outcomes) {
        if (name == "/trickle") continue;
        EXPECT_EQ(outcome, "") << name;
        EXPECT_TRUE(sinks[name].text == (name == "/paused" ? paused : body)) << name;
    }
    EXPECT_EQ(outcomes["/trickle"].substr(0, 46), "gone: fewer than 32768 bytes received in 60000")
        << outcomes["/trickle"];
    ASSERT_TRUE(trickleEnded);
    EXPECT_GE(*trickleEnded, 59);
    EXPECT_LE(*trickleEnded, 65);
}

// A cookie goes back only to the host name and port that set it: not to a redirect's target on
// another port, and again once the redirects come back.
TEST(Cookies, GoBackOnlyToTheHostAndPortThatSetThem) {
    for (const bool keep : {false, true}) {
        HttpTestServer first;
        HttpTestServer other;
        first.Answer("/a", Reply::Redirect(302, other.Url("/b"), {"Set-Cookie: f=1"}));
        other.Answer("/b", Reply::Redirect(302, first.Url("/c"), {"Set-Cookie: o=2"}));
        first.Answer("/c", Reply::Redirect(302, other.Url("/d")));
        other.Answer("/d", Reply::WithBody(200, "d"));
        Transfers transfers(keep, {5000, 5000});
        RecordingSink sink;
        EXPECT_EQ(Outcome(transfers, first.Url("/a"), sink), "");
        const std::string firstHost = "127.0.0.1:" + std::to_string(first.Port());
        const std::string otherHost = "127.0.0.1:" + std::to_string(other.Port());
        EXPECT_EQ(first.Requests(), (Strings{ExpectedRequest("/a", firstHost),
                                             ExpectedRequest("/c", firstHost, "Cookie: f=1\r\n")}));
        EXPECT_EQ(other.Requests(), (Strings{ExpectedRequest("/b", otherHost),
                                             ExpectedRequest("/d", otherHost, "Cookie: o=2\r\n")}));
    }
}

}  // namespace

namespace pipelining {

using updater::kMostRequestsAgain;
using updater::kPipelineDepth;

// What one download of FetchAll ended with: as Outcome says it, and the body in its sink. The
// failure's own words are shown with it, for a reader of a failed test, and not compared.
struct Fetched {
    std::string outcome;
    std::string body;
    std::string reason = {};
    bool operator==(const Fetched& other) const {
        return outcome == other.outcome && body == other.body;
    }
};

void PrintTo(const Fetched& fetched, std::ostream* out) {
    *out << "{\"" << fetched.outcome << "\", \"" << fetched.body << "\"}";
    if (!fetched.reason.empty()) *out << " (" << fetched.reason << ")";
}

// Starts a download of each path at once (in order) and runs them all to their ends, the
// failures cut to "gone" or "failed"; "running" for any not ended within 10 s.
std::map<std::string, Fetched> FetchAll(Transfers& transfers, const HttpTestServer& server,
                                        const Strings& paths) {
    std::map<Transfers::Id, std::string> started;
    std::map<std::string, RecordingSink> sinks;
    std::map<std::string, std::string> outcomes;
    std::map<std::string, std::string> reasons;
    for (const std::string& path : paths) {
        started[transfers.Start(server.Url(path), sinks[path])] = path;
    }
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (outcomes.size() < paths.size() && std::chrono::steady_clock::now() < giveUp) {
        for (const Transfers::Ended& ended : transfers.Step()) {
            const std::string& path = started.at(ended.id);
            std::string& outcome = outcomes[path];
            try {
                if (ended.failure) std::rethrow_exception(ended.failure);
            } catch (const ServerGone& gone) {
                outcome = "gone";
                reasons[path] = gone.what();
            } catch (const TransferError& failed) {
                outcome = "failed";
                reasons[path] = failed.what();
            }
        }
    }
    std::map<std::string, Fetched> fetched;
    for (const auto& [id, path] : started) {
        const auto outcome = outcomes.find(path);
        if (outcome == outcomes.end()) transfers.Abandon(id);
        fetched[path] = {outcome == outcomes.end() ? "running" : outcome->second, sinks[path].text,
                         reasons[path]};
    }
    return fetched;
}

// A server of files "/f0" ... with the bodies "body of /f0" ..., keeping connections, on which a
// first download ("/warm") has left a kept connection that carried a reply.
struct Served {
    explicit Served(int files) {
        server.KeepConnections(true);
        server.Answer("/warm", Reply::WithBody(200, "warm"));
        for (int i = 0; i < files; ++i) {
            paths.push_back("/f" + std::to_string(i));
            server.Answer(paths.back(), Reply::WithBody(200, Body(paths.back())));
        }
    }
    static std::string Body(const std::string& path) { return "body of " + path; }
    void Warm(Transfers& transfers) {
        RecordingSink sink;
        ASSERT_EQ(Fetch(transfers, server.Url("/warm"), sink), std::nullopt);
    }
    // How many times each path was asked for.
    std::map<std::string, int> Asked() const {
        std::map<std::string, int> asked;
        for (const std::string& path : server.RequestPaths()) ++asked[path];
        return asked;
    }
    HttpTestServer server;
    Strings paths;
};

TEST(Pipelining, RequestsBeyondTheConnectionsGoBehindTheRepliesOnThemInOrder) {
    constexpr std::size_t kConnections = 2;
    constexpr int kFiles = 2 * static_cast<int>(kPipelineDepth);
    Served served(kFiles);
    // The first file's reply waits until every request is in: those behind it on its connection
    // were sent before it, up to the depth.
    test_support::Adjustment held;
    held.holdUntilRequests = 1 + kFiles;
    served.server.Adjust("/f0", held);
    Transfers transfers(true, {5000, 5000}, kConnections);
    served.Warm(transfers);
    const std::map<std::string, Fetched> fetched = FetchAll(transfers, served.server, served.paths);
    for (const std::string& path : served.paths) {
        EXPECT_EQ(fetched.at(path), (Fetched{"", Served::Body(path)})) << path;
    }
    EXPECT_GE(served.server.MostWaiting(), kPipelineDepth);
    EXPECT_LE(served.server.Connections(), kConnections);
    // No connection carries more than the depth at once: the warm-up's took its reply first.
    std::map<std::size_t, std::size_t> perConnection;
    for (const std::size_t connection : served.server.RequestConnections()) {
        ++perConnection[connection];
    }
    for (const auto& [connection, requests] : perConnection) {
        EXPECT_LE(requests, 1 + kPipelineDepth) << connection;
    }
    // Each request is the very request of a download on its own.
    for (const std::string& request : served.server.Requests()) {
        EXPECT_EQ(request, ExpectedRequest(test_support::RequestTarget(request),
                                           "127.0.0.1:" + std::to_string(served.server.Port())));
    }
}

// One connection that has carried a reply, four requests on it at once ("/f0" first), and a
// server that breaks the line at "/f1" in some way: each download ends with its own bytes or as
// a failure, never with another's bytes.
struct LineCase {
    const char* what;
    std::optional<Reply> f1;
    // Every connection closes after this many replies.
    std::optional<std::size_t> closeAfterReplies;
    std::map<std::string, Fetched> expected;
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.what; }

class BrokenLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(BrokenLineTest, EachDownloadEndsWithItsOwnBytesOrFails) {
    const LineCase& c = GetParam();
    Served served(4);
    if (c.f1) served.server.Answer("/f1", *c.f1);
    if (c.closeAfterReplies) served.server.CloseAfterReplies(*c.closeAfterReplies);
    Transfers transfers(true, {5000, 800}, 1);
    served.Warm(transfers);
    EXPECT_EQ(FetchAll(transfers, served.server, served.paths), c.expected);
    // A request that found its connection closed went out again, within the bound.
    for (const auto& [path, asked] : served.Asked()) {
        EXPECT_LE(asked, 1 + kMostRequestsAgain) << path;
    }
}

const Fetched kF0{"", "body of /f0"};
const Fetched kF1{"", "body of /f1"};
const Fetched kF2{"", "body of /f2"};
const Fetched kF3{"", "body of /f3"};

INSTANTIATE_TEST_SUITE_P(
    Servers, BrokenLineTest,
    ::testing::Values(
        LineCase{"in order",
                 std::nullopt,
                 std::nullopt,
                 {{"/f0", kF0}, {"/f1", kF1}, {"/f2", kF2}, {"/f3", kF3}}},
        // The requests behind the close had no byte: they go out again on a new connection.
        LineCase{"closes after two replies with requests in line",
                 std::nullopt,
                 2,
                 {{"/f0", kF0}, {"/f1", kF1}, {"/f2", kF2}, {"/f3", kF3}}},
        LineCase{"closes after every reply",
                 std::nullopt,
                 1,
                 {{"/f0", kF0}, {"/f1", kF1}, {"/f2", kF2}, {"/f3", kF3}}},
        LineCase{"Connection: close with requests in line",
                 Reply::WithBody(200, "body of /f1", {"Connection: close"}),
                 std::nullopt,
                 {{"/f0", kF0}, {"/f1", kF1}, {"/f2", kF2}, {"/f3", kF3}}},
        // A failure's body is not read: its connection closes and the rest go elsewhere.
        LineCase{"a failure in the middle",
                 Reply::WithBody(404, "missing"),
                 std::nullopt,
                 {{"/f0", kF0}, {"/f1", {"failed", ""}}, {"/f2", kF2}, {"/f3", kF3}}},
        LineCase{"a reply cut in its body",
                 Reply::WithBody(200, "body of /f1").CloseAfter(43),
                 std::nullopt,
                 {{"/f0", kF0}, {"/f1", {"gone", "body"}}, {"/f2", kF2}, {"/f3", kF3}}},
        // Bytes after a reply that no reply frames are the head of the next one: it fails.
        LineCase{"bytes nobody asked for after a reply",
                 Reply().Send("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nbody of /f1"
                              "nobody asked for this\r\n\r\n"),
                 std::nullopt,
                 {{"/f0", kF0}, {"/f1", kF1}, {"/f2", {"failed", ""}}, {"/f3", kF3}}},
        // A length shorter than the body: what is left over breaks the next reply's head.
        LineCase{"a length that lies",
                 Reply().Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody of /f1"),
                 std::nullopt,
                 {{"/f0", kF0}, {"/f1", {"", "body"}}, {"/f2", {"failed", ""}}, {"/f3", kF3}}}));

// A server whose connections each carry one reply and close once the next request has come,
// unanswered, as if it had kept them: after two such closes each request goes on a connection
// of its own, and none goes round on connections about to close until its bound is spent.
TEST(Pipelining, AHostWhoseConnectionsCarryOneReplyEachGetsAConnectionForEachRequest) {
    constexpr int kFiles = 8;
    Served served(kFiles);
    served.server.CloseAfterReplies(1, true);
    Transfers transfers(true, {5000, 5000}, 1);
    served.Warm(transfers);
    const std::map<std::string, Fetched> fetched = FetchAll(transfers, served.server, served.paths);
    for (const std::string& path : served.paths) {
        EXPECT_EQ(fetched.at(path), (Fetched{"", Served::Body(path)})) << path;
    }
    // The warm-up's connection takes every request in line once; a second connection closes on
    // one more; from then on one request a connection.
    EXPECT_LE(served.server.RequestPaths().size(), 1u + 2 * kFiles + 1)
        << served.server.Connections();
}

TEST(Pipelining, ARequestWaitingInLineRunsNoTimeLimitOfItsOwn) {
    // The reply ahead of it drips for three times the stall limit, each piece within it.
    Served served(2);
    served.server.Answer(
        "/f0",
        Reply().Send("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n").Drip("body of /f0", 1, 100));
    updater::http::TimeLimits limits;
    limits.stallTimeoutMs = 400;
    limits.slowWindowMs = 400;
    limits.leastBytesPerWindow = 2;
    Transfers transfers(true, limits, 1);
    served.Warm(transfers);
    EXPECT_EQ(FetchAll(transfers, served.server, served.paths),
              (std::map<std::string, Fetched>{{"/f0", kF0}, {"/f1", kF1}}));
    EXPECT_EQ(served.server.Connections(), 1u);
}

TEST(Pipelining, AConnectionThatCannotBeOpenedWhileAnotherWorksIsNoFailure) {
    Served served(6);
    served.server.RefuseConnections({2});
    Transfers transfers(true, {5000, 5000}, 3);
    served.Warm(transfers);
    const std::map<std::string, Fetched> fetched = FetchAll(transfers, served.server, served.paths);
    for (const std::string& path : served.paths) {
        EXPECT_EQ(fetched.at(path), (Fetched{"", Served::Body(path)})) << path;
    }
    EXPECT_LE(served.server.Connections(), 3u);
}

// The warm-up's connection closes after its reply, and the next connections are refused: with
// none open, each download tries a few more after a pause before the server counts as gone.
TEST(Pipelining, WithNoConnectionOpenRefusalsAreTriedAgainAFewTimes) {
    // Three refusals in a row with no connection open are tried again, whichever request meets
    // them: the one that probes for a connection may meet them all while the other waits.
    const std::set<std::size_t> refusedThree{2, 3, 4};
    std::set<std::size_t> refusedAll;
    for (std::size_t connection = 2; connection < 40; ++connection) refusedAll.insert(connection);
    for (const auto& [refused, outcome] : std::vector<std::pair<std::set<std::size_t>, Fetched>>{
             {refusedThree, {"", ""}}, {refusedAll, {"gone", ""}}}) {
        Served served(2);
        served.server.CloseAfterReplies(1);
        served.server.RefuseConnections(refused);
        updater::http::TimeLimits limits{5000, 5000};
        limits.reconnectPauseMs = 100;
        Transfers transfers(true, limits, 2);
        served.Warm(transfers);
        const std::map<std::string, Fetched> fetched =
            FetchAll(transfers, served.server, served.paths);
        for (const std::string& path : served.paths) {
            const Fetched expected{outcome.outcome,
                                   outcome.outcome.empty() ? Served::Body(path) : ""};
            EXPECT_EQ(fetched.at(path), expected) << path << " of " << refused.size();
        }
    }
}

}  // namespace pipelining
