#include "updater/http/reply_parser.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "text/ascii.h"
#include "text/decimal.h"
#include "text/hex.h"
#include "updater/http/text.h"
#include "updater/http/transfer_error.h"

namespace updater::http {
namespace {

// "HTTP/1.1 200 OK" into `head`; false when the line is not the status line of an HTTP/1.0 or
// HTTP/1.1 reply with a status from 100 to 599.
bool ParseStatusLine(const std::string& line, ReplyHead& head) {
    if (line.compare(0, 9, "HTTP/1.1 ") != 0 && line.compare(0, 9, "HTTP/1.0 ") != 0) return false;
    const std::string status = line.substr(9, 3);
    const std::optional<std::uint64_t> number = decimal::ReadNumber(status);
    if (status.size() != 3 || !number || (line.size() > 12 && line[12] != ' ')) return false;
    head.minorVersion = line[7] - '0';
    head.status = static_cast<int>(*number);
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
    std::optional<std::uint64_t> length;
    for (const std::string& item : items) {
        const std::optional<std::uint64_t> value =
            item.size() <= 18 ? decimal::ReadNumber(item) : std::nullopt;
        if (!value) throw TransferError("bad Content-Length in reply: " + item.substr(0, 100));
        if (length && *value != *length) {
            throw TransferError("reply has differing Content-Length values");
        }
        length = value;
    }
    return *length;
}

// A byte of a header name: letters, digits and the marks a token allows.
bool IsTokenByte(char c) {
    return ascii::IsLetter(c) || decimal::IsDigit(c) ||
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

// An interim reply, passed over on the way to the final one; 101 ends the reply as it stands.
bool IsInterim(int status) { return status / 100 == 1 && status != 101; }

const char* const kUnfinishedChunks = "chunked body ended before its last chunk";

TransferError LineTooLong(const char* what) {
    return TransferError(std::string("reply has a ") + what + " longer than " +
                         std::to_string(kLongestLine) + " bytes");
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

void ReplyParser::StartHead() {
    state_ = State::StatusLine;
    head_ = ReplyHead();
    line_.clear();
    lineStarted_ = false;
    headerLines_ = 0;
    endedByClose_ = false;
}

void ReplyParser::NextHead() {
    const std::size_t lines = headerLines_ + 2;
    StartHead();
    headerLines_ = lines;
    if (headerLines_ > kMostHeaderLines) {
        throw TransferError("reply has too many interim replies and header lines");
    }
}

bool ReplyParser::FinalHeadStarted() const {
    if (state_ == State::StatusLine) return false;
    if (state_ == State::HeaderLine || state_ == State::HeadDone) return !IsInterim(head_.status);
    return true;
}

std::size_t ReplyParser::FeedLine(const char* data, std::size_t size, const char* what,
                                  bool& complete) {
    complete = false;
    if (size == 0) return 0;
    lineStarted_ = true;
    const char* newline = std::find(data, data + size, '\n');
    line_.append(data, newline);
    // One byte more than the limit may be the CR of a CRLF line end.
    if (line_.size() > kLongestLine + 1) throw LineTooLong(what);
    if (newline == data + size) return size;
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (line_.size() > kLongestLine) throw LineTooLong(what);
    complete = true;
    return static_cast<std::size_t>(newline - data) + 1;
}

void ReplyParser::EndHeadLine() {
    const std::string line = std::move(line_);
    line_.clear();
    lineStarted_ = false;
    if (state_ == State::StatusLine) {
        if (line.find('\0') != std::string::npos || !ParseStatusLine(line, head_)) {
            throw TransferError("reply does not start with an HTTP status line: " +
                                line.substr(0, 100));
        }
        state_ = State::HeaderLine;
        return;
    }
    if (line.empty()) {
        state_ = State::HeadDone;
        return;
    }
    if (++headerLines_ > kMostHeaderLines) throw TransferError("reply has too many header lines");
    if (line.find('\0') != std::string::npos) throw TransferError("reply has a NUL in its head");
    ParseHeaderLine(line, head_);
}

std::size_t ReplyParser::FeedHead(const char* data, std::size_t size) {
    std::size_t taken = 0;
    while (taken < size && state_ != State::HeadDone) {
        bool complete = false;
        taken += FeedLine(data + taken, size - taken,
                          state_ == State::StatusLine ? "status line" : "header line", complete);
        if (complete) EndHeadLine();
    }
    return taken;
}

void ReplyParser::StartBody(const ReplyHead& head) {
    line_.clear();
    lineStarted_ = false;
    endedByClose_ = false;
    if (head.status / 100 == 1 || head.status == 204 || head.status == 304) {
        state_ = State::BodyDone;
        return;
    }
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
        state_ = State::ChunkSize;
        return;
    }
    if (!lengths.empty()) {
        expected_ = left_ = ParseContentLength(lengths);
        state_ = left_ == 0 ? State::BodyDone : State::LengthBody;
        return;
    }
    state_ = State::CloseBody;
}

void ReplyParser::EndChunkSizeLine() {
    const unsigned long long size = ParseChunkSize(line_);
    line_.clear();
    lineStarted_ = false;
    if (size == 0) {
        // Trailer fields follow; they are read and ignored.
        headerLines_ = 0;
        state_ = State::Trailer;
    } else {
        left_ = size;
        state_ = State::ChunkData;
    }
}

std::size_t ReplyParser::FeedBody(const char* data, std::size_t size, BodySink& sink) {
    std::size_t taken = 0;
    while (taken < size && state_ != State::BodyDone) {
        const char* at = data + taken;
        const std::size_t available = size - taken;
        bool complete = false;
        switch (state_) {
            case State::LengthBody:
            case State::ChunkData: {
                const std::size_t piece =
                    static_cast<std::size_t>(std::min<unsigned long long>(left_, available));
                sink.Write(at, piece);
                taken += piece;
                left_ -= piece;
                if (left_ == 0) {
                    state_ = state_ == State::LengthBody ? State::BodyDone : State::ChunkCr;
                }
                break;
            }
            case State::CloseBody:
                sink.Write(at, available);
                taken += available;
                break;
            case State::ChunkCr:
            case State::ChunkLf:
                // The data ends in exactly CR LF: a lone LF, or other bytes, leave the end of
                // the chunk in doubt.
                if (*at != (state_ == State::ChunkCr ? '\r' : '\n')) {
                    throw TransferError("chunk data not followed by CR LF");
                }
                ++taken;
                state_ = state_ == State::ChunkCr ? State::ChunkLf : State::ChunkSize;
                break;
            case State::ChunkSize:
                taken += FeedLine(at, available, "chunk size line", complete);
                if (complete) EndChunkSizeLine();
                break;
            case State::Trailer:
                taken += FeedLine(at, available, "trailer line", complete);
                if (!complete) break;
                lineStarted_ = false;
                if (line_.empty()) {
                    state_ = State::BodyDone;
                } else if (++headerLines_ > kMostHeaderLines) {
                    throw TransferError("reply has too many trailer lines");
                }
                line_.clear();
                break;
            default:
                throw std::logic_error("reply body fed outside its body");
        }
    }
    return taken;
}

void ReplyParser::Closed() {
    switch (state_) {
        case State::StatusLine:
            throw ServerGone(lineStarted_ ? "connection closed in the middle of a status line"
                                          : "connection closed before a reply arrived");
        case State::HeaderLine:
            throw ServerGone(lineStarted_
                                 ? "connection closed in the middle of a header line"
                                 : "connection closed before the end of the reply headers");
        case State::LengthBody:
            throw ServerGone("connection closed before the " + std::to_string(expected_) +
                             " bytes of the body arrived");
        case State::ChunkSize:
            throw ServerGone(lineStarted_ ? "connection closed in the middle of a chunk size line"
                                          : kUnfinishedChunks);
        case State::ChunkData:
        case State::ChunkCr:
        case State::ChunkLf:
            throw ServerGone(kUnfinishedChunks);
        case State::Trailer:
            // The body is complete with its last chunk, so a connection closed before the empty
            // line that ends the trailers loses nothing.
            if (lineStarted_) {
                throw ServerGone("connection closed in the middle of a trailer line");
            }
            [[fallthrough]];
        case State::CloseBody:
            endedByClose_ = true;
            state_ = State::BodyDone;
            return;
        case State::HeadDone:
        case State::BodyDone:
            return;
    }
}

bool KeepsConnection(const ReplyHead& head) {
    if (head.minorVersion != 1) return false;
    const std::vector<std::string> options = ListItems(head.Headers("Connection"));
    return std::none_of(options.begin(), options.end(),
                        [](const std::string& option) { return ascii::Lower(option) == "close"; });
}

}  // namespace updater::http
