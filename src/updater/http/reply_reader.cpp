#include "updater/http/reply_reader.h"

#include <algorithm>
#include <string_view>

#include "text/ascii.h"
#include "text/hex.h"
#include "updater/http/text.h"
#include "updater/http/transfer_error.h"

namespace updater::http {
namespace {

// A reply with more header lines than this is refused rather than held in memory.
constexpr std::size_t kMostHeaderLines = 1000;

// "HTTP/1.1 200 OK" into `head`; false when the line is not the status line of an HTTP/1.0 or
// HTTP/1.1 reply with a status from 100 to 599.
bool ParseStatusLine(const std::string& line, ReplyHead& head) {
    if (line.compare(0, 9, "HTTP/1.1 ") != 0 && line.compare(0, 9, "HTTP/1.0 ") != 0) return false;
    const std::string status = line.substr(9, 3);
    if (status.size() != 3 || !IsDigits(status) || (line.size() > 12 && line[12] != ' ')) {
        return false;
    }
    head.status = std::stoi(status);
    head.reason = line.size() > 13 ? line.substr(13) : "";
    return head.status >= 100 && head.status <= 599;
}

// The items of a comma-separated header list over all of `values`, each without the blanks around
// it; empty items are dropped, as a list may hold them.
std::vector<std::string> ListItems(const std::vector<std::string>& values) {
    std::vector<std::string> items;
    for (const std::string& value : values) {
        for (std::size_t begin = 0; begin <= value.size();) {
            const std::size_t comma = std::min(value.find(',', begin), value.size());
            std::string item = Trim(value.substr(begin, comma - begin));
            if (!item.empty()) items.push_back(std::move(item));
            begin = comma + 1;
        }
    }
    return items;
}

// The body length that every Content-Length value names. Repeated equal values are taken as one
// (a proxy may join them into a list); differing values leave no length to trust.
unsigned long long ParseContentLength(const std::vector<std::string>& values) {
    const std::vector<std::string> items = ListItems(values);
    if (items.empty()) throw TransferError("empty Content-Length in reply");
    for (const std::string& item : items) {
        if (item.size() > 18 || !IsDigits(item)) {
            throw TransferError("bad Content-Length in reply: " + item.substr(0, 100));
        }
        if (std::stoull(item) != std::stoull(items.front())) {
            throw TransferError("reply has differing Content-Length values");
        }
    }
    return std::stoull(items.front());
}

// A byte of a header name: letters, digits and the marks a token allows.
bool IsTokenByte(char c) {
    return ascii::IsLetter(c) || IsDigit(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A byte below 0x20 other than a tab, or 0x7F.
bool IsControlByte(char c) {
    return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F;
}

// A header line as "name: value" into `head`. The line must not start with a blank (an old-style
// continuation of the line before), the name must be a token right up to the colon, and the
// value of a header that frames the body must not hold control bytes: a reader that takes any of
// these otherwise than the server meant would find another end of the reply.
void ParseHeaderLine(const std::string& line, ReplyHead& head) {
    if (line.front() == ' ' || line.front() == '\t') {
        throw TransferError("reply has a folded header line: " + line.substr(0, 100));
    }
    const std::size_t colon = line.find(':');
    // A line without a colon names nothing and is passed over.
    if (colon == std::string::npos) return;
    std::string name = line.substr(0, colon);
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenByte)) {
        throw TransferError("reply has a bad header name: " + line.substr(0, 100));
    }
    std::string value = Trim(line.substr(colon + 1));
    const std::string lower = ascii::Lower(name);
    if ((lower == "transfer-encoding" || lower == "content-length") &&
        std::any_of(value.begin(), value.end(), IsControlByte)) {
        throw TransferError("reply has a control byte in its " + name + " header");
    }
    head.headers.emplace_back(std::move(name), std::move(value));
}

// The size of a chunk: at most 15 hex digits, so that no size overflows a count of bytes.
unsigned long long ParseChunkSize(const std::string& line) {
    const std::string digits = Trim(line.substr(0, line.find(';')));
    const std::optional<unsigned long long> size =
        digits.size() <= 15 ? hex::ReadNumber(digits) : std::nullopt;
    if (!size) throw TransferError("bad chunk size line in reply: " + line.substr(0, 100));
    return *size;
}

}  // namespace

std::optional<std::string> ReplyHead::Header(const std::string& name) const {
    const std::string wanted = ascii::Lower(name);
    for (const auto& [headerName, value] : headers) {
        if (ascii::Lower(headerName) == wanted) return value;
    }
    return std::nullopt;
}

std::vector<std::string> ReplyHead::Headers(const std::string& name) const {
    const std::string wanted = ascii::Lower(name);
    std::vector<std::string> values;
    for (const auto& [headerName, value] : headers) {
        if (ascii::Lower(headerName) == wanted) values.push_back(value);
    }
    return values;
}

ReplyReader::ReplyReader(ByteSource& source) : source_(source), buffer_(kFirstBlockSize) {}

bool ReplyReader::Fill() {
    if (end_ == buffer_.size() && buffer_.size() < kBlockSize) buffer_.resize(kBlockSize);
    begin_ = 0;
    end_ = source_.Read(buffer_.data(), buffer_.size());
    return end_ > 0;
}

bool ReplyReader::ReadLine(std::string& line, const char* what) {
    line.clear();
    bool started = false;
    for (;;) {
        if (begin_ == end_ && !Fill()) {
            if (!started) return false;
            throw ServerGone(std::string("connection closed in the middle of a ") + what);
        }
        started = true;
        const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_);
        const auto last = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
        const auto newline = std::find(first, last, '\n');
        line.append(first, newline);
        begin_ = static_cast<std::size_t>(newline - buffer_.begin());
        // One byte more than the limit may be the CR of a CRLF line end.
        if (line.size() > kLongestLine + 1) {
            throw TransferError(std::string("reply has a ") + what + " longer than " +
                                std::to_string(kLongestLine) + " bytes");
        }
        if (newline != last) {
            ++begin_;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.size() > kLongestLine) {
                throw TransferError(std::string("reply has a ") + what + " longer than " +
                                    std::to_string(kLongestLine) + " bytes");
            }
            return true;
        }
    }
}

ReplyHead ReplyReader::ReadHead() {
    ReplyHead head;
    std::string line;
    if (!ReadLine(line, "status line")) {
        throw ServerGone("connection closed before a reply arrived");
    }
    if (line.find('\0') != std::string::npos || !ParseStatusLine(line, head)) {
        throw TransferError("reply does not start with an HTTP status line: " +
                            line.substr(0, 100));
    }
    for (std::size_t count = 0;;) {
        if (!ReadLine(line, "header line")) {
            throw ServerGone("connection closed before the end of the reply headers");
        }
        if (line.empty()) return head;
        if (++count > kMostHeaderLines) throw TransferError("reply has too many header lines");
        if (line.find('\0') != std::string::npos) {
            throw TransferError("reply has a NUL in its head");
        }
        ParseHeaderLine(line, head);
    }
}

ReplyHead ReplyReader::ReadFinalHead() {
    ReplyHead head = ReadHead();
    while (head.status / 100 == 1 && head.status != 101) head = ReadHead();
    return head;
}

bool ReplyReader::Copy(unsigned long long count, BodySink& sink) {
    while (count > 0) {
        if (begin_ == end_ && !Fill()) return false;
        const std::size_t piece =
            static_cast<std::size_t>(std::min<unsigned long long>(count, end_ - begin_));
        sink.Write(buffer_.data() + begin_, piece);
        begin_ += piece;
        count -= piece;
    }
    return true;
}

void ReplyReader::ReadChunked(BodySink& sink) {
    static const char* const kUnfinished = "chunked body ended before its last chunk";
    std::string line;
    for (;;) {
        if (!ReadLine(line, "chunk size line")) throw ServerGone(kUnfinished);
        const unsigned long long size = ParseChunkSize(line);
        if (size == 0) break;
        if (!Copy(size, sink)) throw ServerGone(kUnfinished);
        // The data ends in exactly CR LF: a lone LF, or other bytes, leave the end of the chunk
        // in doubt.
        for (const char expected : {'\r', '\n'}) {
            if (begin_ == end_ && !Fill()) throw ServerGone(kUnfinished);
            if (buffer_[begin_++] != expected) {
                throw TransferError("chunk data not followed by CR LF");
            }
        }
    }
    // Trailer fields are read and ignored. The body is complete with its last chunk, so a
    // connection closed before the empty line that ends the trailers loses nothing.
    for (std::size_t count = 0; ReadLine(line, "trailer line") && !line.empty();) {
        if (++count > kMostHeaderLines) throw TransferError("reply has too many trailer lines");
    }
}

void ReplyReader::ReadBody(const ReplyHead& head, BodySink& sink) {
    if (head.status / 100 == 1 || head.status == 204 || head.status == 304) return;
    const std::vector<std::string> codings = head.Headers("Transfer-Encoding");
    const std::vector<std::string> lengths = head.Headers("Content-Length");
    if (!codings.empty()) {
        // Both framings in one reply: readers that pick differently find different ends.
        if (!lengths.empty()) {
            throw TransferError("reply has both Transfer-Encoding and Content-Length");
        }
        // The codings are one list over all the lines; this client undoes chunked only, so it
        // must be the one coding.
        const std::vector<std::string> items = ListItems(codings);
        if (items.size() != 1 || ascii::Lower(items.front()) != "chunked") {
            throw TransferError("reply has a transfer coding other than chunked alone: " +
                                codings.front().substr(0, 100));
        }
        ReadChunked(sink);
        return;
    }
    if (!lengths.empty()) {
        const unsigned long long expected = ParseContentLength(lengths);
        if (!Copy(expected, sink)) {
            throw ServerGone("connection closed before the " + std::to_string(expected) +
                             " bytes of the body arrived");
        }
        return;
    }
    while (begin_ < end_ || Fill()) {
        sink.Write(buffer_.data() + begin_, end_ - begin_);
        begin_ = end_;
    }
}

}  // namespace updater::http
