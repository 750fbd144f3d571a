// The download client against the test server on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "http_test_doubles.h"
#include "http_test_server.h"
#include "temp_dir.h"
#include "updater/http/client.h"
#include "updater/http/reply_parser.h"

namespace {

using test_support::HttpTestServer;
using test_support::Reply;
using test_support::UnansweredPort;
using updater::http::Get;
using updater::http::Options;
using updater::http::ServerGone;
using updater::http::TransferError;
using Clock = std::chrono::steady_clock;

// Limits short enough to keep the tests quick, yet long enough that a busy machine (a sanitizer
// build beside the Wine tests) does not trip them on an ordinary transfer.
Options ShortLimits() {
    Options options;
    options.limits.connectTimeoutMs = 2000;
    options.limits.stallTimeoutMs = 1500;
    options.limits.slowWindowMs = 1500;
    // Worked through with the 1500 ms window: 4 bytes every 150 ms make about 40 bytes and pass,
    // while 1 byte every 200 ms makes about 7 and fails. The drip tests below depend on these
    // numbers, so change them together.
    options.limits.leastBytesPerWindow = 32;
    return options;
}

// The stall tests use a shorter limit of their own to stay quick.
Options StallLimits() {
    Options options = ShortLimits();
    options.limits.stallTimeoutMs = 600;
    return options;
}

// The cast cuts off fractions, so 599.9 ms counts as 599 and a lower bound of 600 needs the full
// time. A steady clock is not moved by changes to the system time.
long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class HttpClientTest : public ::testing::Test {
  protected:
    // The port is known only once the server runs, so the expected Host header has to be put
    // together at run time.
    std::string Host() const { return "127.0.0.1:" + std::to_string(server.Port()); }

    // gtest builds a new fixture for every test, so the list of requests starts empty and its size
    // can be checked exactly.
    HttpTestServer server;
};

TEST_F(HttpClientTest, SendsExactlyTheRequestBytes) {
    const std::string path = "/listen/Calvenor/pixmap/\xB3\x5C a%.bmp";
    server.Answer(path, Reply::WithBody(200, "x"));
    RecordingSink sink;
    // The backslash after "pixmap" becomes a slash, but the 0x5C behind 0xB3 stays, being the
    // second half of a two-byte character. The space and the percent sign go out unescaped, and
    // the part from "#" on is not sent.
    Get(server.Url("/listen/Calvenor/pixmap\\\xB3\x5C a%.bmp#part"), sink, ShortLimits());
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0], ExpectedRequest(path, Host()));
    EXPECT_EQ(sink.text, "x");
}

struct ReplyCase {
    const char* name;
    std::string reply;
    // When false, `body` is what the sink has received by the time of the failure, such as "short"
    // of 100 promised bytes.
    bool succeeds;
    std::string body;
};

// gtest finds this overload through the argument type and names the case by it, instead of dumping
// the struct's bytes.
void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

class HttpReplyTest : public HttpClientTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(HttpReplyTest, Outcome) {
    const ReplyCase& c = GetParam();
    // The reply goes out byte for byte, and then the connection closes. The case "until close"
    // needs that, since nothing else marks the end of its body.
    server.Answer("/file", Reply().Send(c.reply));
    RecordingSink sink;
    if (c.succeeds) {
        EXPECT_NO_THROW(Get(server.Url("/file"), sink, ShortLimits())) << c.name;
    } else {
        EXPECT_THROW(Get(server.Url("/file"), sink, ShortLimits()), TransferError) << c.name;
    }
    // Checked after failures too: body bytes of a 200 reply stay in the sink, while the body of an
    // error status never gets there. A plain bool avoids printing binary text.
    EXPECT_TRUE(sink.text == c.body) << c.name;
    // Without a redirect nothing is thrown away, not even after a failed transfer.
    EXPECT_EQ(sink.resets, 0) << c.name;
}

// "abc" compressed with gzip.
const std::string kGzip(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x4c\x4a\x06\x00\xc2\x41\x24"
    "\x35\x03\x00\x00\x00",
    23);

// Interim replies 100, 102 and 103 are skipped until the real one arrives, but 101 and 199 end the
// download. The gzip body must arrive still compressed; its constant is built with an explicit
// length of 23 because it contains zero bytes, at which a plain C string would end.
INSTANTIATE_TEST_SUITE_P(
    Statuses, HttpReplyTest,
    ::testing::Values(
        ReplyCase{"200 stored", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nstored", true,
                  "stored"},
        ReplyCase{"203 stored", "HTTP/1.1 203 Other\r\nContent-Length: 2\r\n\r\nok", true, "ok"},
        ReplyCase{"204 nothing", "HTTP/1.1 204 No Content\r\n\r\n", true, ""},
        ReplyCase{"100 then 200",
                  "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\nX: y\r\n\r\n"
                  "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nafter",
                  true, "after"},
        ReplyCase{"chunked",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\nT: "
                  "1\r\n\r\n",
                  true, "abc"},
        ReplyCase{"until close", "HTTP/1.1 200 OK\r\n\r\nto the end", true, "to the end"},
        ReplyCase{"gzip stored as it came",
                  "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 23\r\n\r\n" + kGzip,
                  true, kGzip},
        ReplyCase{"304", "HTTP/1.1 304 Not Modified\r\n\r\n", false, ""},
        ReplyCase{"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", false, ""},
        ReplyCase{"500", "HTTP/1.1 500 Oops\r\n\r\nuntil close", false, ""},
        ReplyCase{"102 and 103 then 200",
                  "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n"
                  "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nafter",
                  true, "after"},
        ReplyCase{"101 then 200",
                  "HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5"
                  "\r\n\r\nafter",
                  false, ""},
        ReplyCase{"199", "HTTP/1.1 199 Odd\r\n\r\n", false, ""},
        ReplyCase{"garbage", "Hello, this is not HTTP\r\n\r\n", false, ""},
        ReplyCase{"closed without reply", "", false, ""},
        ReplyCase{"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", false,
                  "short"},
        ReplyCase{"chunked without last chunk",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", false,
                  "abc"}));

// A server that could not be reached or let the connection go before its reply was complete is
// gone (ServerGone); a reply it did send is an ordinary failure (TransferError alone), however
// its body then ends.
struct GoneCase {
    const char* what;
    Reply reply;
    // True when ServerGone is expected, false when it must be a TransferError that is not a
    // ServerGone.
    bool gone;
};

void PrintTo(const GoneCase& c, std::ostream* out) { *out << c.what; }

class ServerGoneTest : public HttpClientTest, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(ServerGoneTest, OnlyAServerThatLetTheConnectionGoIsGone) {
    const GoneCase& c = GetParam();
    server.Answer("/file", c.reply);
    RecordingSink sink;
    // ServerGone is a kind of TransferError, so its handler has to come first; the other way
    // round, it would never be reached.
    try {
        // With a stall limit of 600 ms, the cases that pause for 5000 ms end long before the
        // server goes on.
        Get(server.Url("/file"), sink, StallLimits());
        ADD_FAILURE() << "no failure";
    } catch (const ServerGone&) {
        EXPECT_TRUE(c.gone) << "taken for gone";
    } catch (const TransferError& failure) {
        EXPECT_FALSE(c.gone) << "not taken for gone: " << failure.what();
    }
}

// Promises 100 bytes, of which the cases send only the 5 of "short", so the body is incomplete
// however the connection ends.
const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kNotFoundHead = "HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n";

// The trickling head sends a byte every 200 ms, so the stall limit of 600 ms never applies; it
// fails for bringing far fewer than 32 bytes per window. The pause of 100 ms before a reset gives
// the client time to read what was sent, as a reset may discard data still waiting. Once a 404
// head has arrived, a cut, reset or stalled body no longer makes the server count as gone.
INSTANTIATE_TEST_SUITE_P(
    Failures, ServerGoneTest,
    ::testing::Values(
        GoneCase{"closed without a byte", Reply(), true},
        GoneCase{"closed in the status line", Reply().Send("HTTP/1.1 20"), true},
        GoneCase{"closed in the head", Reply().Send("HTTP/1.1 200 OK\r\nContent-Le"), true},
        GoneCase{"closed in a body of given length", Reply().Send(kHead + "short"), true},
        GoneCase{"closed before the last chunk", Reply().Send(kChunkedHead + "3\r\nabc\r\n"), true},
        GoneCase{"closed after chunk data", Reply().Send(kChunkedHead + "3\r\nabc"), true},
        GoneCase{"reset before a reply", Reply().Reset(), true},
        GoneCase{"reset in the body", Reply().Send(kHead + "short").Pause(100).Reset(), true},
        GoneCase{"silent after the request", Reply().Pause(5000), true},
        GoneCase{"stalled in the body", Reply().Send(kHead + "short").Pause(5000), true},
        GoneCase{"a head that trickles, each byte within the stall limit",
                 Reply().Send("HTTP/1.1 200 OK\r\n").Drip("Content-Length: 2\r\n\r\nok", 1, 200),
                 true},
        GoneCase{"404", Reply::WithBody(404, "not here"), false},
        GoneCase{"404 with its body cut short", Reply().Send(kNotFoundHead + "short"), false},
        GoneCase{"404 then a reset", Reply().Send(kNotFoundHead + "short").Pause(100).Reset(),
                 false},
        GoneCase{"404 whose body stalls", Reply().Send(kNotFoundHead + "short").Pause(5000), false},
        GoneCase{"not HTTP", Reply().Send("Hello\r\n\r\n"), false},
        GoneCase{"chunk data without its CR LF", Reply().Send(kChunkedHead + "3\r\nabcX\r\n"),
                 false},
        GoneCase{"an https redirect", Reply::Redirect(302, "https://127.0.0.1/x"), false},
        GoneCase{"a redirect loop", Reply::Redirect(302, "/file"), false}));

// Covers an absolute path, a relative Location ("two" seen from /listen/a/one gives /listen/a/two)
// and a full URL. In the cookies, s=3 replaces s=1 in its old place before t=2, and t=2 is also
// sent to /listen/final.txt, outside the folder that set it.
TEST_F(HttpClientTest, FollowsRedirectsWithCookiesAndKeepsOnlyTheFinalBody) {
    const std::string finalPath = "/listen/final.txt";
    server.Answer("/start", Reply::Redirect(302, "/listen/a/one", {"Set-Cookie: s=1; Path=/"}));
    server.Answer(
        "/listen/a/one",
        Reply().Send(Reply::StatusLine(301) +
                     "Location: two\r\nSet-Cookie: t=2\r\nContent-Length: 5\r\n\r\nmoved"));
    server.Answer("/listen/a/two",
                  Reply::Redirect(307, server.Url(finalPath), {"Set-Cookie: s=3; HttpOnly"}));
    server.Answer(finalPath, Reply::WithBody(200, "final body", {"Set-Cookie: u=4"}));

    // The sink starts with old text, so the test also shows that a reset clears what was there
    // before.
    RecordingSink sink("stale");
    Get(server.Url("/start"), sink, ShortLimits());
    EXPECT_EQ(sink.text, "final body");
    // One reset for each redirect followed, which also keeps the body "moved" of the 301 out of
    // the result.
    EXPECT_EQ(sink.resets, 3);
    EXPECT_EQ(
        server.Requests(),
        (std::vector<std::string>{ExpectedRequest("/start", Host()),
                                  ExpectedRequest("/listen/a/one", Host(), "Cookie: s=1\r\n"),
                                  ExpectedRequest("/listen/a/two", Host(), "Cookie: s=1; t=2\r\n"),
                                  ExpectedRequest(finalPath, Host(), "Cookie: s=3; t=2\r\n")}));

    // Cookies belong to one download only.
    RecordingSink again;
    // The first download ended with cookies s, t and u; the request of this second one must carry
    // none of them.
    Get(server.Url(finalPath), again, ShortLimits());
    EXPECT_EQ(server.Requests().back(), ExpectedRequest(finalPath, Host()));
}

// The observer sees the head of every reply but a 100, also of the one that fails the download,
// and the requests are those of a download without it.
TEST_F(HttpClientTest, ReplyHeadsAreHandedToTheObserver) {
    server.Answer("/a", Reply().Send("HTTP/1.1 100 Continue\r\n\r\n" + Reply::StatusLine(302) +
                                     "Location: /b\r\nContent-Length: 0\r\n\r\n"));
    server.Answer("/b", Reply::WithBody(404, "gone", {"Content-Encoding: gzip"}));
    std::vector<std::string> heads;
    Options options = ShortLimits();
    options.replyHead = [&](const updater::http::ReplyHead& head) {
        // A header that is absent shows as "-", so each entry has the form "status location
        // encoding".
        heads.push_back(std::to_string(head.status) + " " + head.Header("Location").value_or("-") +
                        " " + head.Header("Content-Encoding").value_or("-"));
    };
    RecordingSink sink;
    EXPECT_THROW(Get(server.Url("/a"), sink, options), TransferError);
    EXPECT_EQ(heads, (std::vector<std::string>{"302 /b -", "404 - gzip"}));
    EXPECT_EQ(server.Requests(), (std::vector<std::string>{ExpectedRequest("/a", Host()),
                                                           ExpectedRequest("/b", Host())}));
}

struct RedirectCase {
    int redirects;
    bool succeeds;
};

void PrintTo(const RedirectCase& c, std::ostream* out) { *out << c.redirects << " redirects"; }

class RedirectLimitTest : public HttpClientTest,
                          public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(RedirectLimitTest, FourteenRedirectsAreFollowedNotFifteen) {
    // 14 redirects lead from /r0 to /r14 and take 15 requests. With 15, the client also sends 15
    // requests, /r0 to /r14, and fails on the last redirect without asking for /r15.
    const int redirects = GetParam().redirects;
    for (int i = 0; i < redirects; ++i) {
        server.Answer("/r" + std::to_string(i), Reply::Redirect(302, "/r" + std::to_string(i + 1)));
    }
    server.Answer("/r" + std::to_string(redirects), Reply::WithBody(200, "end"));
    RecordingSink sink;
    if (GetParam().succeeds) {
        Get(server.Url("/r0"), sink, ShortLimits());
        EXPECT_EQ(sink.text, "end");
        EXPECT_EQ(server.Requests().size(), static_cast<std::size_t>(redirects + 1));
    } else {
        EXPECT_THROW(Get(server.Url("/r0"), sink, ShortLimits()), TransferError);
        EXPECT_EQ(server.Requests().size(), 15u);
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, RedirectLimitTest,
                         ::testing::Values(RedirectCase{14, true}, RedirectCase{15, false}));

// Each redirect fails its download before a request for it is sent: an https target, none at
// all, and (the smallest forms of faults once sent on) a bare carriage return as a relative
// Location, as a Location's host, and as a cookie that the next request would carry.
TEST_F(HttpClientTest, RedirectsThatCannotBeFollowedFail) {
    // Each second element is inserted as raw header lines with their own CR LF, so the "\r\r\n"
    // leaves one bare carriage return at the end of the value.
    const std::vector<std::pair<std::string, std::string>> redirects = {
        {"/secure", "Location: https://127.0.0.1/x\r\n"},
        {"/nowhere", ""},
        {"/cr-path", "Location: \r\r\n"},
        {"/cr-host", "Location: http://\r\r\n"},
        {"/cr-cookie", "Location: /next\r\nSet-Cookie: a=\r\r\n"}};
    for (const auto& [path, headers] : redirects) {
        server.Answer(
            path, Reply().Send("HTTP/1.1 302 Found\r\n" + headers + "Content-Length: 0\r\n\r\n"));
    }
    // If the client did send the cookie with the carriage return, this answer would let the
    // download succeed, and the missing exception would reveal it.
    server.Answer("/next", Reply::WithBody(200, "x"));
    for (const auto& [path, headers] : redirects) {
        RecordingSink sink;
        EXPECT_THROW(Get(server.Url(path), sink, ShortLimits()), TransferError) << path;
    }
    // One request for each redirect, so no follow-up of any kind went out.
    EXPECT_EQ(server.Requests().size(), redirects.size());
}

// Three bytes arrive and then nothing for 10 seconds. The client must wait its full 600 ms, not
// less, and give up before 2100 ms; the margin of 1500 ms is there for a busy machine.
TEST_F(HttpClientTest, StalledTransferFailsWithinTheLimit) {
    server.Answer("/stall", Reply()
                                .Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc")
                                .Pause(10000)
                                .Send("defghij"));
    RecordingSink sink;
    const Clock::time_point start = Clock::now();
    EXPECT_THROW(Get(server.Url("/stall"), sink, StallLimits()), TransferError);
    const long long elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, StallLimits().limits.stallTimeoutMs);
    EXPECT_LT(elapsed, StallLimits().limits.stallTimeoutMs + 1500);
}

TEST_F(HttpClientTest, SlowButMovingTransferSucceeds) {
    const std::string body(48, 'z');
    // 48 bytes in pieces of 4 make 12 pieces, 150 ms apart. Every pause is below the stall limit
    // of 600 ms, yet the whole takes more than twice that limit, so the limit has to count from
    // the last bytes received and not from the start.
    server.Answer("/slow",
                  Reply().Send("HTTP/1.1 200 OK\r\nContent-Length: 48\r\n\r\n").Drip(body, 4, 150));
    RecordingSink sink;
    const Clock::time_point start = Clock::now();
    Get(server.Url("/slow"), sink, StallLimits());
    EXPECT_EQ(sink.text, body);
    EXPECT_GT(MillisecondsSince(start), 2 * StallLimits().limits.stallTimeoutMs);
}

// A sink whose destination fills up after `room` bytes.
class FillingSink : public updater::http::BodySink {
  public:
    explicit FillingSink(std::size_t room) : room_(room) {}
    void Write(const char*, std::size_t size) override {
        // A block that does not fit is refused whole, before `room_` is reduced, so the unsigned
        // count cannot wrap around.
        if (size > room_)
            throw std::system_error(std::make_error_code(std::errc::no_space_on_device));
        room_ -= size;
    }
    void Reset() override {}

  private:
    std::size_t room_;
};

TEST_F(HttpClientTest, ASinkThatFailsMidwayStopsTheTransferWithItsOwnError) {
    server.Answer("/big", Reply::WithBody(200, std::string(1 << 20, 'b')));
    FillingSink sink(100 * 1024);
    // The exception of the sink has to pass through Get with its type unchanged, so the caller can
    // tell a full disk from a network failure.
    EXPECT_THROW(Get(server.Url("/big"), sink, ShortLimits()), std::system_error);
}

TEST_F(HttpClientTest, LargeFileIsStreamedInBlocks) {
    TempDir folder;
    // The odd 17 bytes make the last block a partial one. The pattern repeats every 253 bytes,
    // which shares no factor with a power of two, so a lost or doubled block of such a size would
    // change the text.
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
    std::filesystem::create_directories(folder.path() / "pixmap");
    folder.Write("pixmap/big.bin", content);
    server.ServeFiles("/listen/Calvenor/", folder.path().string());
    // Reading the file in the server may take a while in a sanitizer build.
    Options options = ShortLimits();
    options.limits.stallTimeoutMs = 10000;
    RecordingSink sink;
    Get(server.Url("/listen/Calvenor/pixmap\\big.bin"), sink, options);
    EXPECT_TRUE(sink.text == content);
    // Shows that the body was passed on in pieces and not collected in memory first.
    EXPECT_LE(sink.largestWrite, updater::http::kBlockSize);
    RecordingSink missing;
    EXPECT_THROW(Get(server.Url("/listen/Calvenor/none.bin"), missing, ShortLimits()),
                 TransferError);
}

TEST(HttpClient, RefusedConnectionFails) {
    std::uint16_t port = 0;
    {
        // The server exists only to find a free port. Once the block ends it is closed, nobody
        // listens there, and a connection is refused.
        HttpTestServer gone;
        port = gone.Port();
    }
    RecordingSink sink;
    const Clock::time_point start = Clock::now();
    try {
        Get("http://127.0.0.1:" + std::to_string(port) + "/x", sink, ShortLimits());
        ADD_FAILURE() << "no error";
    } catch (const ServerGone& error) {
        // The message has to name the port, so that a user's report shows which server was meant.
        EXPECT_NE(std::string(error.what()).find(std::to_string(port)), std::string::npos)
            << error.what();
    }
    // Less than the connect limit of 2000 ms, which shows that the refusal was reported as such
    // and not waited out as a timeout.
    EXPECT_LT(MillisecondsSince(start), 1500);
}

TEST(HttpClient, UnansweredConnectionTimesOut) {
    UnansweredPort port;
    Options options = ShortLimits();
    // The upper bound of 1500 ms below is under the usual 2000 ms, so the test fails if this
    // setting is ignored.
    options.limits.connectTimeoutMs = 300;
    RecordingSink sink;
    const Clock::time_point start = Clock::now();
    EXPECT_THROW(Get("http://127.0.0.1:" + std::to_string(port.Port()) + "/x", sink, options),
                 ServerGone);
    const long long elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, 300);
    EXPECT_LT(elapsed, 1500);
}

TEST(HttpClient, ANameThatDoesNotResolveMeansTheServerIsGone) {
    RecordingSink sink;
    // Names under ".invalid" are reserved never to resolve, so the lookup fails with or without a
    // network.
    EXPECT_THROW(Get("http://update.invalid/x", sink, ShortLimits()), ServerGone);
}

}  // namespace
