// Downloads over HTTP/1.1: one GET, its redirects and its cookies.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "updater/http/body_sink.h"
#include "updater/http/reply_reader.h"
#include "updater/http/transfer_error.h"

namespace updater::http {

struct Options {
    // A connection attempt that takes longer fails.
    int connectTimeoutMs = 15000;
    // A transfer that receives no byte for this long fails; a slow one that keeps moving does not.
    int stallTimeoutMs = 30000;
    // Called between the waits of a download, none longer than platform::kLongestWait, so that a
    // window of the caller can keep repainting while the download blocks.
    std::function<void()> idle;
    // Called with the head of each reply (a 100 reply's left out) before its body is read, so
    // that a caller can tell what the server answered (status, Content-Encoding, Location) also
    // when the download fails. It sees the reply only: the request is the same with or without.
    std::function<void(const ReplyHead&)> replyHead;
    // How many bytes of the body the sink holds already, kept from a transfer that was cut. When
    // not 0, each request asks for the rest only (a Range header) and a redirect leaves the sink
    // as it is; the final reply decides (JudgeResumedReply): a 206 that continues the bytes kept
    // is appended, a whole body (200) is written after sink.Reset(), and after a 416 or a range
    // that does not fit the sink is emptied (sink.Reset()) and the download starts over without
    // Range. 0: no Range, ever.
    std::uint64_t rangeFrom = 0;
};

// The most redirects one download follows.
inline constexpr int kMostRedirects = 14;

// Fetches `address` ("http://host[:port]/path") into `sink`. Every request has its own
// connection. A 2xx reply's body goes to the sink (204: nothing); 100 is skipped; every other 3xx
// but 304 is followed with a new GET after sink.Reset(), at most kMostRedirects times.
// Cookies set along the way are sent on the later requests of this download only. Throws
// ServerGone when a server of the download could not be reached or let the connection go before
// its reply was complete, and TransferError for every other failure, including any other status
// (whatever happens to the body of a failure reply).
void Get(const std::string& address, BodySink& sink, const Options& options = {});

}  // namespace updater::http
