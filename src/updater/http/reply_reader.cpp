#include "updater/http/reply_reader.h"

#include <algorithm>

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

unsigned long long ParseContentLength(const std::string& value) {
    if (value.size() > 18 || !IsDigits(value)) {
        throw TransferError("bad Content-Length in reply: " + value.substr(0, 100));
    }
    return std::stoull(value);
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
            throw TransferError(std::string("connection closed in the middle of a ") + what);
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
        throw TransferError("connection closed before a reply arrived");
    }
    if (!ParseStatusLine(line, head)) {
        throw TransferError("reply does not start with an HTTP status line: " +
                            line.substr(0, 100));
    }
    for (std::size_t count = 0;;) {
        if (!ReadLine(line, "header line")) {
            throw TransferError("connection closed before the end of the reply headers");
        }
        if (line.empty()) return head;
        if (++count > kMostHeaderLines) throw TransferError("reply has too many header lines");
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        head.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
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
        if (!ReadLine(line, "chunk size line")) throw TransferError(kUnfinished);
        const unsigned long long size = ParseChunkSize(line);
        if (size == 0) break;
        if (!Copy(size, sink) || !ReadLine(line, "chunk")) throw TransferError(kUnfinished);
        if (!line.empty()) throw TransferError("chunk data longer than its size line says");
    }
    // Trailer fields are read and ignored. The body is complete with its last chunk, so a
    // connection closed before the empty line that ends the trailers loses nothing.
    for (std::size_t count = 0; ReadLine(line, "trailer line") && !line.empty();) {
        if (++count > kMostHeaderLines) throw TransferError("reply has too many trailer lines");
    }
}

void ReplyReader::ReadBody(const ReplyHead& head, BodySink& sink) {
    if (head.status / 100 == 1 || head.status == 204 || head.status == 304) return;
    for (const std::string& coding : head.Headers("Transfer-Encoding")) {
        if (ascii::Lower(coding).find("chunked") != std::string::npos) {
            ReadChunked(sink);
            return;
        }
    }
    if (const auto length = head.Header("Content-Length")) {
        const unsigned long long expected = ParseContentLength(*length);
        if (!Copy(expected, sink)) {
            throw TransferError("connection closed before the " + std::to_string(expected) +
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
