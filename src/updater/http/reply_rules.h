// The rules of a download for each final reply: where its body goes, where a redirect leads,
// which failure ends it, and the cookies it sets. The transfers (transfers.h) follow them, and
// Get (client.h) runs on the transfers.
#pragma once

#include <cstddef>
#include <optional>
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

// What is read of the body of a reply that is not taken (of `kind` Redirect or Failure), whose
// head `parser` has just read, for the connection to carry another request: `data` holds the
// bytes that came after the head in the same read. Only a redirect's body is read, and only
// where it ends by its framing within those bytes and within kLongestDroppedBody: then the
// number of bytes it took. Else no value: the body is not waited for, and the connection is to
// be closed.
std::optional<std::size_t> DropBody(ReplyParser& parser, ReplyKind kind, const char* data,
                                    std::size_t size);

}  // namespace updater::http
