// What the HTTP client tests share: a sink that records the body it is given, and the exact
// request the update server must receive.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "updater/http/body_sink.h"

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
