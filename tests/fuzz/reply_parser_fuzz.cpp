// Fuzzes the reply parser with whole replies, handed out in pieces of a size set by the first
// byte. Properties: no failure other than TransferError; an accepted status line is HTTP/1.0 or
// HTTP/1.1 with a status from 100 to 599; at most 1,000 headers; a body read by its
// Content-Length delivers exactly that many bytes, and no body more bytes than the reply had.
// And an accepted reply ends where a strict reader ends it: its end is found here again by the
// letter of the framing rules (chunk data followed by exactly CR LF), and the same reply followed
// by a second one leaves the reader at the second one's first byte. And the framing does not
// depend on how the bytes arrive: the reply parser fed the reply in pieces of changing sizes
// gives exactly what it gives when fed the reply whole (the heads, the body, where the reply
// ends, whether the connection may carry another, or the same failure).
// And what a kept connection and a resumed body rely on: the heads of one reply, interim ones
// included, hold at most 1,000 lines besides two for each interim head, so that no stream of
// interim replies is read without end; bytes after the reply's end are never taken (they are
// left over for the caller, who then drops the connection); and a 206 is a success only as the
// answer to a Range request, one that continues the bytes kept only where its Content-Range
// starts at them.
// And what a reply that is not taken costs (DropBody): a failure's body is never read; of a
// redirect's, at most 4 KiB, however long it declares itself and whatever follows; it is taken
// only where it ends by its framing, exactly where the strict reader ends it, and the same
// whatever bytes come after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "http_test_doubles.h"
#include "updater/http/reply_parser.h"
#include "updater/http/reply_rules.h"
#include "updater/http/resume.h"
#include "updater/http/transfer_error.h"

namespace {

using namespace updater::http;

class CountingSink : public BodySink {
  public:
    void Write(const char*, std::size_t size) override { bytes += size; }
    void Reset() override { bytes = 0; }
    unsigned long long bytes = 0;
};

const std::string kNextReply = "HTTP/1.1 299 Next\r\nContent-Length: 0\r\n\r\n";

bool HasBody(int status) { return status >= 200 && status != 204 && status != 304; }

// Where the line that starts at `at` ends, after its LF; npos without one.
std::size_t AfterLine(const std::string& text, std::size_t at) {
    const std::size_t newline = text.find('\n', at);
    return newline == std::string::npos ? newline : newline + 1;
}

// Where `heads` heads that start at 0 end: each ends after its first empty line (LF or CR LF).
std::size_t AfterHeads(const std::string& text, int heads) {
    std::size_t at = 0;
    for (int i = 0; i < heads; ++i) {
        at = AfterLine(text, at);  // the status line
        for (;;) {
            const std::size_t next = AfterLine(text, at);
            Check(next != std::string::npos, "an accepted head ends in an empty line");
            const bool empty = next - at == 1 || (next - at == 2 && text[at] == '\r');
            at = next;
            if (empty) break;
        }
    }
    return at;
}

// The end of the chunked body that starts at `at`, or no value when the reply ends inside its
// trailers (so that no reply can follow it).
std::optional<std::size_t> AfterChunks(const std::string& text, std::size_t at) {
    for (;;) {
        const std::size_t next = AfterLine(text, at);
        Check(next != std::string::npos, "an accepted chunk size line ends in LF");
        const unsigned long long size = std::strtoull(text.c_str() + at, nullptr, 16);
        at = next;
        if (size == 0) break;
        Check(text.size() - at >= size + 2 && text.compare(at + size, 2, "\r\n") == 0,
              "accepted chunk data is followed by CR LF");
        at += size + 2;
    }
    for (;;) {
        const std::size_t next = AfterLine(text, at);
        if (next == std::string::npos) return std::nullopt;
        const bool empty = next - at == 1 || (next - at == 2 && text[at] == '\r');
        at = next;
        if (empty) return at;
    }
}

// What DropBody takes of the body after the head of `bytes`, for a reply not taken of `kind`;
// no value where the head is refused or not complete.
struct Dropped {
    std::size_t headEnd = 0;
    DroppedBody body;
};

std::optional<Dropped> DropAfterHead(const std::string& bytes, ReplyKind kind) {
    ReplyParser parser;
    parser.StartHead();
    std::size_t at = 0;
    try {
        for (;;) {
            at += parser.FeedHead(bytes.data() + at, bytes.size() - at);
            if (!parser.HeadComplete()) return std::nullopt;
            if (parser.Head().status / 100 != 1 || parser.Head().status == 101) break;
            parser.NextHead();
        }
    } catch (const TransferError&) {
        return std::nullopt;
    }
    return Dropped{at, DropBody(parser, kind, bytes.data() + at, bytes.size() - at)};
}

// The checks of DropBody on `reply`, any bytes at all.
void CheckDroppedBody(const std::string& reply) {
    const std::string endless = reply + std::string(3 * updater::kLongestDroppedBody, 'x');
    for (const std::string* bytes : {&reply, &endless}) {
        const std::optional<Dropped> failure = DropAfterHead(*bytes, ReplyKind::Failure);
        Check(!failure || (failure->body.taken == 0 && !failure->body.whole),
              "the body of a failure is never read");
    }
    const std::optional<Dropped> redirect = DropAfterHead(reply, ReplyKind::Redirect);
    const std::optional<Dropped> followed = DropAfterHead(endless, ReplyKind::Redirect);
    if (!followed) return;
    Check(followed->body.taken <= updater::kLongestDroppedBody,
          "at most kLongestDroppedBody bytes of a redirect's body are read");
    Check(!redirect || !redirect->body.whole ||
              (followed->body.whole && followed->body.taken == redirect->body.taken),
          "what is read of a redirect's body does not depend on the bytes after it");
}

class TextSink : public BodySink {
  public:
    void Write(const char* data, std::size_t size) override { text.append(data, size); }
    void Reset() override { text.clear(); }
    std::string text;
};

// What the reply parser makes of a reply, fed to it in pieces and then closed.
struct Parsed {
    std::vector<std::string> heads;
    std::string body;
    std::size_t taken = 0;
    bool endedByFraming = false;
    std::string failure;
    // Not compared: the lines of the interim heads, and the final head.
    std::size_t interimLines = 0;
    ReplyHead finalHead;

    bool operator==(const Parsed& other) const {
        return heads == other.heads && body == other.body && taken == other.taken &&
               endedByFraming == other.endedByFraming && failure == other.failure;
    }
};

std::string Described(const ReplyHead& head) {
    std::string text = std::to_string(head.minorVersion) + " " + std::to_string(head.status) + " " +
                       head.reason + "\n";
    for (const auto& [name, value] : head.headers) text += name + ": " + value + "\n";
    return text;
}

// Feeds `reply` in pieces whose sizes `sizes` gives in turn (0: the rest at once).
Parsed Parse(const std::string& reply, const std::vector<std::size_t>& sizes) {
    Parsed parsed;
    ReplyParser parser;
    TextSink sink;
    std::size_t turn = 0;
    // The next piece: at most `left` bytes from `at`.
    const auto next = [&](std::size_t left) {
        const std::size_t size = sizes[turn++ % sizes.size()];
        return size == 0 ? left : std::min(size, left);
    };
    try {
        parser.StartHead();
        for (;;) {
            while (!parser.HeadComplete()) {
                if (parsed.taken == reply.size()) parser.Closed();
                parsed.taken +=
                    parser.FeedHead(reply.data() + parsed.taken, next(reply.size() - parsed.taken));
            }
            parsed.heads.push_back(Described(parser.Head()));
            if (parser.Head().status / 100 != 1 || parser.Head().status == 101) break;
            parsed.interimLines += parser.Head().headers.size() + 2;
            parser.NextHead();
        }
        parsed.finalHead = parser.Head();
        parser.StartBody(parser.Head());
        while (!parser.BodyComplete()) {
            if (parsed.taken == reply.size()) {
                parser.Closed();
                break;
            }
            parsed.taken += parser.FeedBody(reply.data() + parsed.taken,
                                            next(reply.size() - parsed.taken), sink);
        }
        parsed.endedByFraming = parser.EndedByFraming();
    } catch (const TransferError& failure) {
        parsed.failure = failure.what();
        // Where a failing reply stopped is no part of what it gives.
        parsed.taken = 0;
    }
    parsed.body = sink.text;
    return parsed;
}

// A 206 is a success only where a Range was asked for, and continues the bytes kept only where
// its one Content-Range starts at them and runs to the end.
void CheckPartialVerdict(const ReplyHead& head) {
    const bool partial = head.status == 206;
    Check(!partial || KindOf(head, false) == ReplyKind::Failure,
          "a 206 to a request without Range is a failure");
    Check(KindOf(head, true) == KindOf(head, false) || partial,
          "only a 206 is judged by the Range asked");
    const std::vector<std::string> ranges = head.Headers("Content-Range");
    const std::optional<ContentRange> range =
        ranges.size() == 1 ? ParseContentRange(ranges.front()) : std::nullopt;
    for (const std::uint64_t from : {std::uint64_t{1}, std::uint64_t{100}}) {
        if (JudgeResumedReply(from, head) != ResumedReply::Continues) continue;
        Check(partial && range && range->first == from,
              "only a 206 whose range starts at the bytes kept continues them");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = data[0] < 0xF0 ? data[0] % 16 + 1 : kBlockSize;
    const std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Pieces of changing sizes, from the first byte: 1 to 8 bytes, and larger now and then.
    std::vector<std::size_t> sizes;
    for (unsigned seed = data[0] + 1u; sizes.size() < 7; seed = seed * 1103515245u + 12345u) {
        sizes.push_back((seed >> 16) % 8 == 7 ? 64 + (seed >> 8) % 4096 : (seed >> 16) % 8 + 1);
    }
    CheckDroppedBody(reply);
    const Parsed whole = Parse(reply, {0});
    Check(Parse(reply, sizes) == whole, "a reply fed in pieces is read as when fed whole");
    Check(Parse(reply, {piece}) == whole, "a reply fed in even pieces is read as when fed whole");
    // A reply the parser refuses is refused whichever way it is read.
    if (!whole.failure.empty()) return 0;
    Check(whole.interimLines + whole.finalHead.headers.size() <= 1000,
          "the heads of one reply hold at most 1,000 lines, interim heads counted");
    CheckPartialVerdict(whole.finalHead);
    // What follows the reply's end is left over, never taken, however much of it there is.
    const Parsed followed = Parse(reply + "HTTP/1.1 200 OK\r\n\r\nleft over", {0});
    if (whole.endedByFraming) {
        Check(followed.failure.empty() && followed.taken == whole.taken,
              "bytes after a reply that ends by its framing are left over");
    }
    TextSource source(reply, piece);
    ReplyReader reader(source);
    std::optional<std::size_t> end;
    try {
        int heads = 1;
        ReplyHead head = reader.ReadHead();
        for (; head.status / 100 == 1 && head.status != 101; ++heads) head = reader.ReadHead();
        Check(head.status >= 100 && head.status <= 599, "status from 100 to 599");
        Check(head.headers.size() <= 1000, "at most 1,000 headers");
        CountingSink sink;
        reader.ReadBody(head, sink);
        Check(sink.bytes <= reply.size(), "no body longer than the reply");
        const std::size_t bodyStart = AfterHeads(reply, heads);
        std::string lengths;
        for (const std::string& value : head.Headers("Content-Length")) lengths += value + ",";
        if (!HasBody(head.status)) {
            end = bodyStart;
        } else if (head.Header("Transfer-Encoding")) {
            end = AfterChunks(reply, bodyStart);
        } else if (!lengths.empty()) {
            // The reader accepted the values, so their first item is decimal digits that fit.
            Check(sink.bytes == std::stoull(lengths.substr(lengths.find_first_of("0123456789"))),
                  "a Content-Length body delivers exactly that many bytes");
            end = bodyStart + sink.bytes;
        }
    } catch (const TransferError&) {
        return 0;
    }
    if (!end) return 0;
    const std::optional<Dropped> redirect = DropAfterHead(reply, ReplyKind::Redirect);
    Check(!redirect || !redirect->body.whole || redirect->headEnd + redirect->body.taken == *end,
          "a redirect's body read is the body the strict reader finds");
    // The reply cut at its end and followed by another: the reader must stop at the other's start.
    TextSource twoReplies(reply.substr(0, *end) + kNextReply, piece);
    ReplyReader again(twoReplies);
    CountingSink sink;
    again.ReadBody(again.ReadFinalHead(), sink);
    const ReplyHead next = again.ReadHead();
    Check(next.status == 299 && next.reason == "Next", "the next reply starts where this one ends");
    return 0;
}
