// Reading an HTTP/1.x reply: status line, headers and the body by whichever framing the reply
// uses. Reads from an abstract byte source, so the parsing runs without a network.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "updater/http/body_sink.h"

namespace updater::http {

// The bytes of a reply as they arrive.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Reads at least one and at most `size` bytes into `buffer`, or returns 0 when the sender
    // closed the connection. Throws TransferError when reading fails.
    virtual std::size_t Read(char* buffer, std::size_t size) = 0;
};

// The longest status line, header line or chunk-size line accepted, line end not counted.
inline constexpr std::size_t kLongestLine = 16384;
// A reply is read in blocks of kFirstBlockSize at first, which holds the head and a small body.
// Once a read fills a whole block, more is streaming in, and the rest is read in blocks of
// kBlockSize: every read is a system call, and under Wine a far costlier one.
inline constexpr std::size_t kFirstBlockSize = 64 * 1024;
inline constexpr std::size_t kBlockSize = 1024 * 1024;

struct ReplyHead {
    int status = 0;
    std::string reason;
    // Header names and values in reply order, values without surrounding blanks.
    std::vector<std::pair<std::string, std::string>> headers;

    // The value of the first header called `name` (any letter case).
    std::optional<std::string> Header(const std::string& name) const;
    // The values of every header called `name`, in reply order.
    std::vector<std::string> Headers(const std::string& name) const;
};

class ReplyReader {
  public:
    explicit ReplyReader(ByteSource& source);

    // Reads the status line and the headers. Throws ServerGone when the connection closes first,
    // and TransferError when the status line is not "HTTP/1.0 NNN ..." or "HTTP/1.1 NNN ..." with
    // NNN from 100 to 599, a line is too long, there are more than 1,000 header lines, the head
    // holds a NUL, a header line starts with a blank (folding), a header name is not a token (white
    // space before the colon included), or Transfer-Encoding or Content-Length holds a control
    // byte.
    ReplyHead ReadHead();
    // Reads heads as ReadHead does, passing over interim replies (1xx other than 101, which
    // carry no body), and returns the first other head.
    ReplyHead ReadFinalHead();

    // Reads the body that follows `head` into `sink`: none for 1xx, 204 and 304; chunked when
    // the transfer codings are "chunked" alone; exactly Content-Length bytes when given (equal
    // repeated values count as one); else up to the close of the connection. Content codings
    // (gzip) are not undone. Throws ServerGone when the connection closes before the body's end,
    // and TransferError when its framing is broken or in doubt: another transfer coding,
    // Transfer-Encoding with Content-Length, differing Content-Length values, chunk data not
    // followed by CR LF.
    void ReadBody(const ReplyHead& head, BodySink& sink);

  private:
    bool Fill();
    // Reads one line without its line end (CRLF or LF). Returns false when the connection closed
    // before the line began.
    bool ReadLine(std::string& line, const char* what);
    bool Copy(unsigned long long count, BodySink& sink);
    void ReadChunked(BodySink& sink);

    ByteSource& source_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace updater::http
