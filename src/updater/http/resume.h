// Resuming a body that was cut, and asking for one piece of a file: what the reply to a request
// for the rest of a body ("Range: bytes=N-") means for the N bytes kept, and what the reply to a
// request for a piece ("Range: bytes=N-M") means.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "updater/http/reply_parser.h"

namespace updater::http {

// A Content-Range of a 206 reply: "bytes first-last/complete", the complete length "*" when the
// server does not know it.
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> complete;
};

// `value` as a Content-Range of one range of bytes (RFC 9110, section 14.4): the unit "bytes" in
// any letter case, one space, first-last with first not after last, "/", and the complete length
// beyond last, or "*". No value for anything else, "bytes */1000" (the form of a 416) included.
// Numbers have at most 18 digits, so none overflows.
std::optional<ContentRange> ParseContentRange(const std::string& value);

// What the final reply to a request for the body from byte `from` on (to byte `last`, when
// given) means.
enum class ResumedReply {
    // A 206 with one Content-Range that starts at `from` and runs to the end of the file, or for
    // a piece is exactly from-last (of `complete` bytes, when given and the server names the
    // length): its body is what was asked for.
    Continues,
    // Another 2xx: the whole body, from its first byte; the bytes kept are dropped.
    Whole,
    // A 416, or a 206 whose range does not fit (another start, an end short of the file's or
    // other than the piece's, another length, none or more than one, a form not understood): its
    // body is of no use, the bytes kept are dropped and the file is asked for again whole.
    Unusable,
    // Any other status: read as the reply to a request without Range would be.
    Other,
};

ResumedReply JudgeResumedReply(std::uint64_t from, const ReplyHead& head,
                               std::optional<std::uint64_t> last = std::nullopt,
                               std::optional<std::uint64_t> complete = std::nullopt);

}  // namespace updater::http
