/*
 * Feeds replies held in strings to the reply parser and checks the head and body it makes of them,
 * without a network. Most tests go through ReadReply, which chops the text into pieces of a chosen
 * size, reads the final head, then the body that this head describes, and returns what reached the
 * sink. Valid replies are compared by content; broken ones must end in a TransferError, whether
 * the head or the body is at fault. The limits on line length and line count are tested on both
 * sides of the boundary.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "http_test_doubles.h"
#include "updater/http/reply_parser.h"
#include "updater/http/transfer_error.h"

namespace {

using updater::kLongestLine;
using updater::http::ReplyHead;
using updater::http::TransferError;
using namespace std::string_literals;

// Reads a whole reply, interim replies passed over; returns the body.
std::string ReadReply(const std::string& reply, std::size_t piece, ReplyHead* headOut = nullptr) {
    // The piece size bounds what one read returns, so a small one forces the reader to join lines
    // and chunks across reads.
    TextSource source(reply, piece);
    ReplyReader reader(source);
    // The head comes first because ReadBody takes from it how the body ends: by length, by chunks,
    // at the close, or with no body at all.
    const ReplyHead head = reader.ReadFinalHead();
    RecordingSink sink;
    reader.ReadBody(head, sink);
    // Reached only when the body was read without an exception; after a failure the caller's head
    // is unchanged.
    if (headOut) *headOut = head;
    return sink.text;
}

// The body is what must come out after the framing is removed, not what stands in the reply.
struct BodyCase {
    const char* name;
    std::string reply;
    std::string body;
};

void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.name; }

// Each reply is fed in pieces of 1, 3 and 4096 bytes, so lines and chunks straddle reads.
class ReplyBodyTest : public ::testing::TestWithParam<std::tuple<BodyCase, std::size_t>> {};

TEST_P(ReplyBodyTest, Body) {
    const auto& [c, piece] = GetParam();
    EXPECT_EQ(ReadReply(c.reply, piece), c.body) << c.name;
}

// Twelve replies times three piece sizes give 36 tests. In the chunked example, "5" yields "hello"
// and "6 ; x" yields " world", joined to "hello world", while extensions and trailers vanish. The
// size "A" is hexadecimal for the ten bytes 0123456789. Lines may end in a bare LF, but chunk data
// must be followed by CR LF. A connection closed right after the last chunk line is accepted,
// since the data is complete by then. For 204 and 304 the stray bytes stay out of the body,
// whatever follows the head.
INSTANTIATE_TEST_SUITE_P(
    Framings, ReplyBodyTest,
    ::testing::Combine(
        ::testing::Values(
            BodyCase{"content length, extra bytes ignored",
                     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", "hello"},
            BodyCase{"content length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nEXTRA", ""},
            BodyCase{"chunked, extensions and trailers",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5;name=value\r\nhello\r\n6 ; x\r\n world\r\n0;last\r\nX-Sum: 1\r\n"
                     "X-Other: 2\r\n\r\n",
                     "hello world"},
            BodyCase{"chunked, LF line ends but after chunk data, upper-case hex",
                     "HTTP/1.1 200 OK\nTransfer-Encoding: Chunked\n\nA\n0123456789\r\n0\n\n",
                     "0123456789"},
            BodyCase{"chunked as a list over lines, blanks and empty items",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: \r\nTransfer-Encoding: , CHUNKED\t,"
                     "\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                     "abc"},
            BodyCase{"equal content lengths taken as one",
                     "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabcd",
                     "abc"},
            BodyCase{"interim 102 and 103 passed over",
                     "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>; "
                     "rel=preload\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                     "ok"},
            BodyCase{"chunked, closed after the last chunk",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n", "ab"},
            BodyCase{"until close", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nall of\r\nit",
                     "all of\r\nit"},
            BodyCase{"204 has no body", "HTTP/1.1 204 No Content\r\n\r\nstray", ""},
            BodyCase{"304 has no body", "HTTP/1.1 304 Not Modified\r\n\r\nstray", ""},
            BodyCase{"binary body kept as it came",
                     "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 6\r\n\r\n" +
                         std::string("\x1f\x8b\x08\x00\r\n", 6),
                     std::string("\x1f\x8b\x08\x00\r\n", 6)}),
        ::testing::Values(1, 3, 4096)));

TEST(ReplyHead, StatusReasonAndHeaders) {
    ReplyHead head;
    // A piece size of 7 splits the header lines. The line without a colon does not fail the reply.
    ReadReply(
        "HTTP/1.1 404 Not Found Here\r\nContent-Length: 0\r\nSet-Cookie: a=1\r\n"
        "set-cookie:  b=2 ; Path=/ \r\nno colon line\r\n\r\n",
        7, &head);
    EXPECT_EQ(head.status, 404);
    EXPECT_EQ(head.reason, "Not Found Here");
    // Names match regardless of case, here and for Set-Cookie in the next check.
    EXPECT_EQ(head.Header("CONTENT-LENGTH"), std::optional<std::string>("0"));
    // Repeated headers stay separate and in order. Blanks around a value are removed, but the one
    // inside "b=2 ; Path=/" stays.
    EXPECT_EQ(head.Headers("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2 ; Path=/"}));
    EXPECT_FALSE(head.Header("Location").has_value());
}

TEST(ReplyHead, LinesUpToTheLimitAreAccepted) {
    // "X-Long: " has 8 characters, so the line is exactly as long as allowed, its line end not
    // counted. The failure cases further down use 7 in place of 8 and are one character too long.
    const std::string header = "X-Long: " + std::string(kLongestLine - 8, 'v');
    ASSERT_EQ(header.size(), kLongestLine);
    ReplyHead head;
    EXPECT_EQ(
        ReadReply("HTTP/1.1 200 OK\r\n" + header + "\r\nContent-Length: 1\r\n\r\nx", 4096, &head),
        "x");
    EXPECT_EQ(head.Header("X-Long")->size(), kLongestLine - 8);
}

TEST(ReplyHead, BothVersionsAndTheWholeStatusRange) {
    // The lowest and highest accepted status, 100 and 599; the failure table has 099 and 600. The
    // first line also shows that the reason may be missing.
    for (const auto& [line, status] :
         {std::pair{"HTTP/1.0 100", 100}, std::pair{"HTTP/1.1 599 Last", 599},
          std::pair{"HTTP/1.0 200 OK", 200}}) {
        TextSource source(std::string(line) + "\r\n\r\n", 4096);
        // Calls ReadHead and not ReadFinalHead, which would pass over the 100 as interim and then
        // find no further reply.
        EXPECT_EQ(ReplyReader(source).ReadHead().status, status) << line;
    }
}

// 101 is no interim reply: the reader hands it on, and its caller fails the transfer.
TEST(ReplyHead, SwitchingProtocolsIsFinal) {
    ReplyHead head;
    // The 101 has no body, so the bytes of the 200 behind it must not be returned as one.
    EXPECT_EQ(ReadReply("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nHTTP/1.1 200 OK"
                        "\r\n\r\n",
                        4096, &head),
              "");
    EXPECT_EQ(head.status, 101);
}

// A thousand header lines, or trailer lines, are read; one more is refused.
TEST(ReplyHead, AtMostAThousandHeaderAndTrailerLines) {
    auto lines = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += "X-" + std::to_string(i) + ": v\r\n";
        return text;
    };
    ReplyHead head;
    // The 999 generated lines and the Content-Length line make exactly 1000.
    EXPECT_EQ(
        ReadReply("HTTP/1.1 200 OK\r\n" + lines(999) + "Content-Length: 1\r\n\r\nx", 4096, &head),
        "x");
    EXPECT_EQ(head.headers.size(), 1000u);
    EXPECT_THROW(ReadReply("HTTP/1.1 200 OK\r\n" + lines(1001) + "\r\n", 4096), TransferError);

    // Ends after the last chunk line, so the generated lines appended to it are read as trailers,
    // and the "\r\n" after them closes the reply.
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n";
    EXPECT_EQ(ReadReply(chunked + lines(1000) + "\r\n", 4096), "x");
    EXPECT_THROW(ReadReply(chunked + lines(1001) + "\r\n", 4096), TransferError);
}

// Interim heads count toward the final head's limit, with their status lines and empty lines, so
// that a stream of them ends: 499 of them (998 lines) leave room for two header lines.
TEST(ReplyHead, InterimHeadsShareTheLimitOfHeaderLines) {
    auto interims = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += "HTTP/1.1 100 Continue\r\n\r\n";
        return text;
    };
    // Its two header lines use up the room that 499 interim heads leave: 998 + 2 = 1000.
    const std::string final = "HTTP/1.1 200 OK\r\nX: 1\r\nContent-Length: 1\r\n\r\nx";
    EXPECT_EQ(ReadReply(interims(499) + final, 4096), "x");
    // 500 interim heads already count as 1000 lines, so the X line is number 1001 and is refused.
    EXPECT_THROW(ReadReply(interims(500) + final, 4096), TransferError);
    EXPECT_THROW(ReadReply(interims(100000), 4096), TransferError);
}

struct FailureCase {
    const char* name;
    std::string reply;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class ReplyFailureTest : public ::testing::TestWithParam<FailureCase> {};

// The exception may come from reading the head or the body, as ReadReply does both.
TEST_P(ReplyFailureTest, Throws) {
    EXPECT_THROW(ReadReply(GetParam().reply, 1000), TransferError) << GetParam().name;
}

// Many cases are the near twins of accepted replies. "HTTP/1.1 200 " has 13 characters, so a
// reason of kLongestLine - 12 makes the line one too long. With chunk size 2 and data "abc", the
// "c" stands where CR LF must be. Replies whose length could be read in two ways are refused, not
// guessed at: Content-Length beside Transfer-Encoding, or lengths 3 and 4 together. The suffix s
// on the texts with a NUL keeps their full length; as plain literals they would end at the NUL,
// and the case would test a truncated reply.
INSTANTIATE_TEST_SUITE_P(
    BrokenReplies, ReplyFailureTest,
    ::testing::Values(
        FailureCase{"nothing at all", ""}, FailureCase{"not a status line", "hello there\r\n\r\n"},
        FailureCase{"status not three digits", "HTTP/1.1 2OO OK\r\n\r\n"},
        FailureCase{"status four digits", "HTTP/1.1 2000 OK\r\n\r\n"},
        FailureCase{"other protocol", "ICY 200 OK\r\n\r\n"},
        FailureCase{"HTTP/1.2", "HTTP/1.2 200 OK\r\n\r\n"},
        FailureCase{"HTTP/2.0", "HTTP/2.0 200 OK\r\n\r\n"},
        FailureCase{"HTTP/0.9", "HTTP/0.9 200 OK\r\n\r\n"},
        FailureCase{"status 000", "HTTP/1.1 000\r\n\r\n"},
        FailureCase{"status 099", "HTTP/1.1 099 x\r\n\r\n"},
        FailureCase{"status 600", "HTTP/1.1 600 x\r\n\r\n"},
        FailureCase{"closed inside the status line", "HTTP/1.1 200"},
        FailureCase{"closed inside the headers", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"},
        FailureCase{"status line too long",
                    "HTTP/1.1 200 " + std::string(kLongestLine - 12, 'x') + "\r\n\r\n"},
        FailureCase{"header line too long", "HTTP/1.1 200 OK\r\nX-Long: " +
                                                std::string(kLongestLine - 7, 'v') + "\r\n\r\n"},
        FailureCase{"header line too long, LF line end",
                    "HTTP/1.1 200 OK\nX-Long: " + std::string(kLongestLine - 7, 'v') + "\n\n"},
        FailureCase{"endless header line", "HTTP/1.1 200 OK\r\nX: " + std::string(100000, 'v')},
        FailureCase{"chunk size line too long",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
                        std::string(kLongestLine, 'e') + "\r\na\r\n0\r\n\r\n"},
        FailureCase{"body shorter than Content-Length",
                    "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345"},
        FailureCase{"bad Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n1x"},
        FailureCase{"chunked without its last chunk",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
        FailureCase{"chunked closed inside a chunk",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"},
        FailureCase{"bad chunk size",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
        FailureCase{"chunk longer than its size",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n"},
        FailureCase{"chunk data followed by a lone LF",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\n0\r\n\r\n"},
        FailureCase{"chunk data followed by a lone CR",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r0\r\n\r\n"},
        FailureCase{"closed between chunk data and its CR LF",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r"},
        FailureCase{"coding that contains chunked",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: xchunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
        FailureCase{"chunked twice in one word",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunkedchunked\r\n\r\n"
                    "3\r\nabc\r\n0\r\n\r\n"},
        FailureCase{"chunked not last",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
                    "3\r\nabc\r\n0\r\n\r\n"},
        FailureCase{"chunked after a coding not undone",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                    "3\r\nabc\r\n0\r\n\r\n"},
        FailureCase{"chunked after a coding on another line",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"
                    "\r\n3\r\nabc\r\n0\r\n\r\n"},
        FailureCase{"chunked twice",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
        FailureCase{"a coding other than chunked",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nuntil close"},
        FailureCase{"empty Transfer-Encoding",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n\r\nuntil close"},
        FailureCase{"Transfer-Encoding with Content-Length",
                    "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "3\r\nabc\r\n0\r\n\r\n"},
        FailureCase{"differing Content-Length lines",
                    "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
        FailureCase{"differing Content-Length list",
                    "HTTP/1.1 200 OK\r\nContent-Length: 3, 4\r\n\r\nabcd"},
        FailureCase{"empty Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: ,\r\n\r\nabc"},
        FailureCase{"folded line after a header",
                    "HTTP/1.1 200 OK\r\nX: a\r\n Content-Length: 3\r\n\r\nabc"},
        FailureCase{"folded line with a tab",
                    "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\tmore\r\n\r\nabc"},
        FailureCase{"space before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 3\r\n\r\nabc"},
        FailureCase{"tab before the colon",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding\t: chunked\r\n\r\n0\r\n\r\n"},
        FailureCase{"header name not a token",
                    "HTTP/1.1 200 OK\r\nX(y): 1\r\nContent-Length: 3\r\n\r\nabc"},
        FailureCase{"empty header name", "HTTP/1.1 200 OK\r\n: 1\r\nContent-Length: 3\r\n\r\nabc"},
        FailureCase{"NUL in Transfer-Encoding",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\0\r\n\r\n0\r\n\r\n"s},
        FailureCase{"control byte in Content-Length",
                    "HTTP/1.1 200 OK\r\nContent-Length: 3\x0b\r\n\r\nabc"},
        FailureCase{"CR inside Content-Length",
                    "HTTP/1.1 200 OK\r\nContent-Length: 3\r\r\n\r\nabc"},
        FailureCase{"NUL in another header",
                    "HTTP/1.1 200 OK\r\nX: a\0b\r\nContent-Length: 3\r\n\r\nabc"s},
        FailureCase{"NUL in the status line",
                    "HTTP/1.1 200 O\0K\r\nContent-Length: 3\r\n\r\nabc"s}));

}  // namespace
