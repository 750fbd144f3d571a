// Downloads over HTTP/1.1: one GET, its redirects and its cookies, driven by the transfers
// (transfers.h).
#pragma once

#include <functional>
#include <string>

#include "updater/http/body_sink.h"
#include "updater/http/reply_parser.h"
#include "updater/http/reply_rules.h"
#include "updater/http/transfer_error.h"
#include "updater/http/transfers.h"

namespace updater::http {

struct Options {
    TimeLimits limits;
    // Called with the head of each reply (interim replies left out) before its body is read, so
    // that a caller can tell what the server answered (status, Content-Encoding, Location) also
    // when the download fails. It sees the reply only: the request is the same with or without.
    std::function<void(const ReplyHead&)> replyHead;
};

// Fetches `address` ("http://host[:port]/path") into `sink`: the transfers of transfers.h with
// this one download, every request on its own connection. A 2xx reply's body goes to the sink
// (204: nothing; a 206 fails, as no Range was asked for); interim replies (1xx but 101) are passed
// over; every other 3xx but 304 is followed with a new GET after sink.Reset(), at most
// kMostRedirects times; the body of a redirect or of a failure is not read. Cookies set along the
// way are sent on the later requests of this download only, and only to the host name and port
// that set them. Throws ServerGone when a server of the download could not be reached, let the
// connection go before its reply was complete, or sent it more slowly than the floor of
// TimeLimits, and TransferError for every other failure, including any other status.
void Get(const std::string& address, BodySink& sink, const Options& options = {});

}  // namespace updater::http
