// Downloads over HTTP/1.1: one GET, its redirects and its cookies.
#pragma once

#include <functional>
#include <string>

#include "updater/http/body_sink.h"
#include "updater/http/reply_parser.h"
#include "updater/http/request.h"
#include "updater/http/transfer_error.h"
#include "updater/http/url.h"

namespace updater::http {

struct Options {
    // A connection attempt that takes longer fails.
    int connectTimeoutMs = 15000;
    // A transfer that receives no byte for this long fails; a slow one that keeps moving does not.
    int stallTimeoutMs = 30000;
    // Called with the head of each reply (interim replies left out) before its body is read, so
    // that a caller can tell what the server answered (status, Content-Encoding, Location) also
    // when the download fails. It sees the reply only: the request is the same with or without.
    std::function<void(const ReplyHead&)> replyHead;
};

// The most redirects one download follows.
inline constexpr int kMostRedirects = 14;

// What a download does with a final reply: Get and the transfers run side by side
// (transfers.h) take the same rules from here.
enum class ReplyKind {
    // 2xx: the body goes to the sink (204: none). A 206 only as the answer to a Range request.
    Success,
    // 3xx but 304: followed to RedirectTarget with a new GET.
    Redirect,
    // Anything else: the download fails with FailureOf; the body is read and dropped.
    Failure,
};
// `rangeAsked`: the request asked for part of the body (a Range header). A 206 to a request that
// did not is a failure: its body is a part of the file taken for the whole.
ReplyKind KindOf(const ReplyHead& head, bool rangeAsked);
// Where a redirect from `address` leads. Throws TransferError without a Location, or for one
// that ResolveLocation refuses.
Address RedirectTarget(const Address& address, const ReplyHead& head);
// The failure of a download whose reply at `address` was `head`.
TransferError FailureOf(const Address& address, const ReplyHead& head);
// The failure of a download whose redirect from `address` would be one too many.
TransferError TooManyRedirects(const Address& address);
// The failure of a download whose connection to `address` failed with `reason`: a name not
// resolved, a connection refused, reset or not made in time.
ServerGone NetworkFailure(const Address& address, const std::string& reason);
// Adds the cookie of each Set-Cookie header ("name=value; attributes...") to `cookies`, or
// replaces the value of a cookie of the same name where it already stands.
void StoreCookies(const ReplyHead& head, Cookies& cookies);

// Where the body of a reply that is read only to be dropped goes.
class DiscardSink : public BodySink {
  public:
    void Write(const char*, std::size_t) override {}
    void Reset() override {}
};

// Fetches `address` ("http://host[:port]/path") into `sink`: the transfers of transfers.h with
// this one download, every request on its own connection. A 2xx reply's body goes to the sink
// (204: nothing; a 206 fails, as no Range was asked for); interim replies (1xx but 101) are passed
// over; every other 3xx but 304 is followed with a new GET after sink.Reset(), at most
// kMostRedirects times. Cookies set along the way are sent on the later requests of this download
// only, and only to the host name and port that set them. Throws ServerGone when a server of the
// download could not be reached or let the connection go before its reply was complete, and
// TransferError for every other failure, including any other status (whatever happens to the
// body of a failure reply).
void Get(const std::string& address, BodySink& sink, const Options& options = {});

}  // namespace updater::http
