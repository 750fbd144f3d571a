// What the reply to a request for the rest of a cut body means for the bytes kept.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "updater/http/resume.h"

namespace {

using updater::http::ContentRange;
using updater::http::JudgeResumedReply;
using updater::http::ParseContentRange;
using updater::http::ReplyHead;
using updater::http::ResumedReply;

// The unit is matched without regard to case, a range may be a single byte (0-0), and a complete
// length of "*" becomes nullopt rather than 0. The last value uses 18-digit numbers, which must
// come through exactly.
TEST(ContentRange, ReadsOneRangeOfBytes) {
    const std::vector<std::pair<std::string, ContentRange>> accepted = {
        {"bytes 400-999/1000", {400, 999, 1000}},
        {"BYTES 0-0/1", {0, 0, 1}},
        {"bytes 5-9/*", {5, 9, std::nullopt}},
        {"bytes 999999999999999998-999999999999999998/999999999999999999",
         {999999999999999998u, 999999999999999998u, 999999999999999999u}}};
    for (const auto& [value, expected] : accepted) {
        const auto range = ParseContentRange(value);
        // ASSERT leaves the test here on a refusal, because the lines below dereference the
        // optional.
        ASSERT_TRUE(range) << value;
        EXPECT_EQ(range->first, expected.first) << value;
        EXPECT_EQ(range->last, expected.last) << value;
        EXPECT_EQ(range->complete, expected.complete) << value;
    }
}

TEST(ContentRange, RefusesEveryOtherForm) {
    // Byte positions count from 0, so "0-9/9" is impossible: the last byte of 9 is number 8.
    // Signs, hex, doubled or trailing spaces and lists of ranges are refused too. A 19-digit
    // number is refused although this one would fit in 64 bits, which puts the limit at 18 digits.
    for (const char* value :
         {"", "bytes", "bytes */1000", "bytes 9-5/10", "bytes 0-9/9", "bytes 0-9/10 ",
          "bytes=0-9/10", "items 0-9/10", "bytes  0-9/10", "bytes -9/10", "bytes 0-/10",
          "bytes 0-9", "bytes 0-9/", "bytes +1-9/10", "bytes 0x1-9/10", "bytes 1-2-3/10",
          "bytes 0-9/10/11", "bytes 0-1234567890123456789/*", "bytes 0-9,20-29/100"}) {
        EXPECT_FALSE(ParseContentRange(value)) << value;
    }
}

struct JudgeCase {
    const char* what;
    int status;
    // One Content-Range header is added per element, so an empty list means no such header and two
    // elements mean a repeated one.
    std::vector<std::string> contentRanges;
    ResumedReply expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's description
// when a case fails.
void PrintTo(const JudgeCase& c, std::ostream* out) { *out << c.what; }

class ResumedReplyTest : public ::testing::TestWithParam<JudgeCase> {};

// The bytes 0 to 399 are kept; the request asked for "bytes=400-".
TEST_P(ResumedReplyTest, Judge) {
    const JudgeCase& c = GetParam();
    ReplyHead head;
    head.status = c.status;
    // 600 is the rest of a 1000-byte file after 400 kept bytes. It is the same in every case, so
    // it cannot be what tells one outcome from another.
    head.headers.emplace_back("Content-Length", "600");
    for (const std::string& value : c.contentRanges)
        head.headers.emplace_back("Content-Range", value);
    EXPECT_EQ(JudgeResumedReply(400, head), c.expected);
}

// A 206 continues the kept bytes only if it starts at exactly 400 and, where the length is known,
// ends at length - 1: 400-999/1000 fits, 401 would leave a gap at byte 400, and 499 stops short. A
// repeated Content-Range is refused even when both copies agree. With 200 or 203 the body is the
// whole file, so a Content-Range there changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Replies, ResumedReplyTest,
    ::testing::Values(
        JudgeCase{"206 for the rest", 206, {"bytes 400-999/1000"}, ResumedReply::Continues},
        JudgeCase{"206 for the rest of a file of unknown length",
                  206,
                  {"bytes 400-999/*"},
                  ResumedReply::Continues},
        JudgeCase{"206 from another byte", 206, {"bytes 0-999/1000"}, ResumedReply::Unusable},
        JudgeCase{"206 from one byte later", 206, {"bytes 401-999/1000"}, ResumedReply::Unusable},
        JudgeCase{"206 short of the end", 206, {"bytes 400-499/1000"}, ResumedReply::Unusable},
        JudgeCase{"206 without Content-Range", 206, {}, ResumedReply::Unusable},
        JudgeCase{"206 with two",
                  206,
                  {"bytes 400-999/1000", "bytes 400-999/1000"},
                  ResumedReply::Unusable},
        JudgeCase{"206 with a form not understood",
                  206,
                  {"bytes 400-999/1000, 0-1/1000"},
                  ResumedReply::Unusable},
        JudgeCase{"416", 416, {"bytes */400"}, ResumedReply::Unusable},
        JudgeCase{"200", 200, {}, ResumedReply::Whole},
        JudgeCase{"200 with a Content-Range", 200, {"bytes 400-999/1000"}, ResumedReply::Whole},
        JudgeCase{"203", 203, {}, ResumedReply::Whole},
        JudgeCase{"404", 404, {}, ResumedReply::Other},
        JudgeCase{"302", 302, {}, ResumedReply::Other},
        JudgeCase{"500", 500, {"bytes 400-999/1000"}, ResumedReply::Other}));

class PieceReplyTest : public ::testing::TestWithParam<JudgeCase> {};

// The piece 400-499 of a file of 1000 bytes was asked for ("bytes=400-499").
TEST_P(PieceReplyTest, Judge) {
    const JudgeCase& c = GetParam();
    ReplyHead head;
    head.status = c.status;
    for (const std::string& value : c.contentRanges)
        head.headers.emplace_back("Content-Range", value);
    // The two further arguments give the last byte asked for and the known length of the file. No
    // Content-Length is set here, so the judgement must come from the status and Content-Range
    // alone.
    EXPECT_EQ(JudgeResumedReply(400, head, 499, 1000), c.expected);
}

// Here the range must end at exactly 499: 498 is too little, and 999, right for an open-ended
// request, is too much. A length of 1001 contradicts the 1000 already known, so the piece belongs
// to a different file; "*" contradicts nothing and is accepted.
INSTANTIATE_TEST_SUITE_P(
    Replies, PieceReplyTest,
    ::testing::Values(
        JudgeCase{"206 for the piece", 206, {"bytes 400-499/1000"}, ResumedReply::Continues},
        JudgeCase{
            "206 for the piece, length unknown", 206, {"bytes 400-499/*"}, ResumedReply::Continues},
        JudgeCase{"206 for the piece of a file of another length",
                  206,
                  {"bytes 400-499/1001"},
                  ResumedReply::Unusable},
        JudgeCase{
            "206 for the rest of the file", 206, {"bytes 400-999/1000"}, ResumedReply::Unusable},
        JudgeCase{"206 for less", 206, {"bytes 400-498/1000"}, ResumedReply::Unusable},
        JudgeCase{"206 from another byte", 206, {"bytes 401-499/1000"}, ResumedReply::Unusable},
        JudgeCase{"206 without Content-Range", 206, {}, ResumedReply::Unusable},
        JudgeCase{"416", 416, {"bytes */1000"}, ResumedReply::Unusable},
        JudgeCase{"200", 200, {}, ResumedReply::Whole},
        JudgeCase{"404", 404, {}, ResumedReply::Other}));

}  // namespace
