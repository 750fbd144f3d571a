// Reading an HTTP/1.x reply: status line, headers and the body by whichever framing the reply
// uses. ReplyParser holds the rules and is fed bytes as they arrive, so the parsing runs without
// a network.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "updater/http/body_sink.h"
#include "updater/limits.h"

namespace updater::http {

// A connection is read in blocks of this size: every read is a system call, and under Wine a far
// costlier one, so a body that streams in is taken in large ones.
inline constexpr std::size_t kBlockSize = 1024 * 1024;

struct ReplyHead {
    // 0 for an HTTP/1.0 reply, 1 for HTTP/1.1.
    int minorVersion = 1;
    int status = 0;
    std::string reason;
    // Header names and values in reply order, values without surrounding blanks.
    std::vector<std::pair<std::string, std::string>> headers;

    // The value of the first header called `name` (any letter case).
    std::optional<std::string> Header(const std::string& name) const;
    // The values of every header called `name`, in reply order.
    std::vector<std::string> Headers(const std::string& name) const;
};

// The framing rules of a reply, fed with its bytes as they arrive: a head, then the body that
// follows it. Takes no byte beyond the end of the reply, so that the next reply on the same
// connection starts where it stopped.
class ReplyParser {
  public:
    // Starts reading a head (status line and headers).
    void StartHead();
    // Takes bytes of the head, and none after its empty line; returns how many it took. Throws
    // TransferError when the status line is not "HTTP/1.0 NNN ..." or "HTTP/1.1 NNN ..." with NNN
    // from 100 to 599, a line is too long, there are more than 1,000 header lines, the head holds
    // a NUL, a header line starts with a blank (folding), a header name is not a token (white
    // space before the colon included), or Transfer-Encoding or Content-Length holds a control
    // byte. An interim reply (1xx) is a head of its own; the caller passes over those it skips
    // with NextHead.
    std::size_t FeedHead(const char* data, std::size_t size);
    // Starts reading the head that follows the interim head just read. The heads of one reply
    // share the limit of 1,000 header lines, and each interim head counts its status line and
    // its empty line besides, so that no stream of interim replies is read without end: throws
    // TransferError once they pass it.
    void NextHead();
    // The status line of a final head (not an interim one) has been read: the reply proper has
    // begun.
    bool FinalHeadStarted() const;
    bool HeadComplete() const { return state_ == State::HeadDone; }
    // The head once complete.
    const ReplyHead& Head() const { return head_; }

    // Starts reading the body that follows `head`, by its framing: none for 1xx, 204 and 304;
    // chunked when the transfer codings are "chunked" alone; exactly Content-Length bytes when
    // given (equal repeated values count as one); else up to the close of the connection.
    // Content codings (gzip) are not undone. Throws TransferError when the framing is in doubt:
    // another transfer coding, Transfer-Encoding with Content-Length, differing Content-Length
    // values.
    void StartBody(const ReplyHead& head);
    // Takes bytes of the body, and none after its end, handing the body's bytes to `sink`;
    // returns how many it took. Throws TransferError when the framing is broken (chunk data not
    // followed by CR LF, a chunk size that is not one).
    std::size_t FeedBody(const char* data, std::size_t size, BodySink& sink);
    bool BodyComplete() const { return state_ == State::BodyDone; }
    // True while the body being read ends only with the connection (no length, not chunked).
    bool ReadsUntilClose() const { return state_ == State::CloseBody; }

    // The connection closed in order. A head that is not complete, or a body that is not, fails
    // with ServerGone; a body read until the close, or a chunked one that lacks only the end of
    // its trailers, is complete with it.
    void Closed();

    // Once the body is complete: true when the reply ended by its own framing, so that the
    // connection may carry another reply (a Content-Length, a whole chunked body, or none).
    bool EndedByFraming() const { return BodyComplete() && !endedByClose_; }

  private:
    enum class State {
        StatusLine,
        HeaderLine,
        HeadDone,
        LengthBody,
        CloseBody,
        ChunkSize,
        ChunkData,
        ChunkCr,
        ChunkLf,
        Trailer,
        BodyDone,
    };

    // Takes bytes of the line being read into line_; returns how many, and sets `complete`
    // once its line end was taken (line_ then holds it without CR LF or LF).
    std::size_t FeedLine(const char* data, std::size_t size, const char* what, bool& complete);
    void EndHeadLine();
    void EndChunkSizeLine();

    State state_ = State::StatusLine;
    ReplyHead head_;
    std::string line_;
    bool lineStarted_ = false;
    std::size_t headerLines_ = 0;
    // The body's declared length, and what is left of it or of the chunk being read.
    unsigned long long expected_ = 0;
    unsigned long long left_ = 0;
    bool endedByClose_ = false;
};

// Whether a reply's head lets its connection carry another request: an HTTP/1.1 reply without
// "close" among its Connection options. An HTTP/1.0 reply never does.
bool KeepsConnection(const ReplyHead& head);

}  // namespace updater::http
