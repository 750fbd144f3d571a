// What the HTTP client tests (and the reply reader's fuzz target) share: a reply handed out in
// pieces, a sink that records the body it is given, and the exact request the update server must
// receive.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "updater/http/body_sink.h"
#include "updater/http/reply_reader.h"

// Hands out `text` at most `piece` bytes per read, as a network connection might.
class TextSource : public updater::http::ByteSource {
  public:
    TextSource(std::string text, std::size_t piece) : text_(std::move(text)), piece_(piece) {}
    std::size_t Read(char* buffer, std::size_t size) override {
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
