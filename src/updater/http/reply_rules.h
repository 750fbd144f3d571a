// The rules of a download for each final reply: where its body goes, where a redirect leads,
// which failure ends it, and the cookies it sets. The transfers (transfers.h) follow them, and
// Get (client.h) runs on the transfers.
#pragma once

#include <cstddef>
#include <string>

#include "updater/http/body_sink.h"
#include "updater/http/reply_parser.h"
#include "updater/http/request.h"
#include "updater/http/transfer_error.h"
#include "updater/http/url.h"
#include "updater/limits.h"

namespace updater::http {

// What a download does with a final reply.
enum class ReplyKind {
    // 2xx: the body goes to the sink (204: none). A 206 only as the answer to a Range request.
    Success,
    // 3xx but 304: followed to RedirectTarget with a new GET.
    Redirect,
    // Anything else: the download fails with FailureOf; the body is not read.
    Failure,
};
// `rangeAsked`: the request asked for part of the body (a Range header). A 206 to a request that
// did not is a failure: its body is a part of the file taken for the whole.
ReplyKind KindOf(const ReplyHead& head, bool rangeAsked);
// Where a redirect from `address` leads. Throws TransferError without a Location, or for one
// that ResolveLocation refuses.
Address RedirectTarget(const Address& address, const ReplyHead& head);
// The failure of a download whose reply at `address` was `head`.
StatusFailure FailureOf(const Address& address, const ReplyHead& head);
// The failure of a download whose redirect from `address` would be one too many.
TransferError TooManyRedirects(const Address& address);
// The failure of a download whose connection to `address` failed with `reason`: a name not
// resolved, a connection refused, reset or not made in time.
ServerGone NetworkFailure(const Address& address, const std::string& reason);
// Adds the cookie of each Set-Cookie header ("name=value; attributes...") to `cookies`, or
// replaces the value of a cookie of the same name where it already stands.
void StoreCookies(const ReplyHead& head, Cookies& cookies);

// What DropBody read: how many bytes of those it was given (all it was handed, at most
// kLongestDroppedBody, where the body broke), and whether the body ended among them by its
// framing.
struct DroppedBody {
    std::size_t taken = 0;
    bool whole = false;
};
// Reads the body of a reply that is not taken (of `kind` Redirect or Failure), whose head
// `parser` has just read, so that its connection may carry another request: `data` holds the
// bytes that came after the head in the same read. Only a redirect's body is read, at most
// kLongestDroppedBody of those bytes; a failure's is not read at all. Where the body is not
// whole among them, it is not waited for: the connection is to be closed.
DroppedBody DropBody(ReplyParser& parser, ReplyKind kind, const char* data, std::size_t size);

}  // namespace updater::http
