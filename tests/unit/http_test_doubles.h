// What the HTTP client tests (and the reply parser's fuzz target) share: a reply handed out in
// pieces and read through the reply parser, a sink that records the body it is given, and the
// exact request the update server must receive.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "updater/http/body_sink.h"
#include "updater/http/reply_parser.h"

// Hands out `text` at most `piece` bytes per read, as a network connection might; 0 once all is
// read, as a connection closed in order.
class TextSource {
  public:
    TextSource(std::string text, std::size_t piece) : text_(std::move(text)), piece_(piece) {}
    std::size_t Read(char* buffer, std::size_t size) {
        const std::size_t count = std::min({size, piece_, text_.size() - at_});
        text_.copy(buffer, count, at_);
        at_ += count;
        return count;
    }

  private:
    std::string text_;
    std::size_t piece_;
    std::size_t at_ = 0;
};

// Reads replies from a source through the reply parser, as a blocking reader would: what comes
// after the end of one reply stays for the next.
class ReplyReader {
  public:
    explicit ReplyReader(TextSource& source) : source_(source), buffer_(kBufferSize) {}

    // The status line and the headers; throws as ReplyParser::FeedHead and Closed do.
    updater::http::ReplyHead ReadHead() {
        parser_.StartHead();
        return ReadStartedHead();
    }
    // Heads as ReadHead reads them, interim replies (1xx other than 101) passed over: they share
    // the limits of the final head (ReplyParser::NextHead).
    updater::http::ReplyHead ReadFinalHead() {
        updater::http::ReplyHead head = ReadHead();
        while (head.status / 100 == 1 && head.status != 101) {
            parser_.NextHead();
            head = ReadStartedHead();
        }
        return head;
    }
    // The body that follows `head`, into `sink`; throws as ReplyParser::StartBody, FeedBody and
    // Closed do.
    void ReadBody(const updater::http::ReplyHead& head, updater::http::BodySink& sink) {
        parser_.StartBody(head);
        while (!parser_.BodyComplete()) {
            if (begin_ == end_ && !Fill()) {
                parser_.Closed();
                return;
            }
            begin_ += parser_.FeedBody(buffer_.data() + begin_, end_ - begin_, sink);
        }
    }

  private:
    static constexpr std::size_t kBufferSize = 64 * 1024;

    updater::http::ReplyHead ReadStartedHead() {
        while (!parser_.HeadComplete()) {
            if (begin_ == end_ && !Fill()) parser_.Closed();
            begin_ += parser_.FeedHead(buffer_.data() + begin_, end_ - begin_);
        }
        return parser_.Head();
    }

    bool Fill() {
        begin_ = 0;
        end_ = source_.Read(buffer_.data(), buffer_.size());
        return end_ > 0;
    }

    TextSource& source_;
    updater::http::ReplyParser parser_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

class RecordingSink : public updater::http::BodySink {
  public:
    explicit RecordingSink(std::string initial = "") : text(std::move(initial)) {}
    void Write(const char* data, std::size_t size) override {
        text.append(data, size);
        ++writes;
        largestWrite = std::max(largestWrite, size);
    }
    void Reset() override {
        text.clear();
        ++resets;
    }
    std::string text;
    int writes = 0;
    int resets = 0;
    std::size_t largestWrite = 0;
};

// The request bytes for `path` on `host`, with `cookieLine` ("Cookie: ...\r\n") when cookies
// were set earlier in the download.
inline std::string ExpectedRequest(const std::string& path, const std::string& host,
                                   const std::string& cookieLine = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host +
           "\r\nAccept: text/html, */*\r\nAccept-Encoding: identity\r\n"
           "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n" +
           cookieLine + "\r\n";
}
