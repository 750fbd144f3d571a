#include "updater/http/reply_rules.h"

#include <algorithm>

#include "updater/http/text.h"

namespace updater::http {
namespace {

// Where the body of a reply that is read only to be dropped goes.
class DiscardSink : public BodySink {
  public:
    void Write(const char*, std::size_t) override {}
    void Reset() override {}
};

}  // namespace

ReplyKind KindOf(const ReplyHead& head, bool rangeAsked) {
    // Tested before the 2xx range, which would otherwise take this 206 for a Success.
    if (head.status == 206 && !rangeAsked) return ReplyKind::Failure;
    if (head.status >= 200 && head.status < 300) return ReplyKind::Success;
    // A 304 falls through to Failure: BuildRequest sends no conditional header that could ask for
    // one.
    if (head.status >= 300 && head.status < 400 && head.status != 304) return ReplyKind::Redirect;
    return ReplyKind::Failure;
}

Address RedirectTarget(const Address& address, const ReplyHead& head) {
    const auto location = head.Header("Location");
    if (!location) {
        throw TransferError("redirect " + std::to_string(head.status) +
                            " without a Location from " + ToString(address));
    }
    return ResolveLocation(address, *location);
}

StatusFailure FailureOf(const Address& address, const ReplyHead& head) {
    // A success status is a failure only as a 206 that no Range asked for.
    const std::string unasked = head.status == 206 ? " to a request without Range" : "";
    return StatusFailure("server answered " + std::to_string(head.status) + " " + head.reason +
                             unasked + " for " + ToString(address),
                         head.status);
}

TransferError TooManyRedirects(const Address& address) {
    return TransferError("more than " + std::to_string(kMostRedirects) +
                         " redirects, the last one from " + ToString(address));
}

ServerGone NetworkFailure(const Address& address, const std::string& reason) {
    return ServerGone(reason + " (" + ToString(address) + ")");
}

DroppedBody DropBody(ReplyParser& parser, ReplyKind kind, const char* data, std::size_t size) {
    DroppedBody dropped;
    if (kind != ReplyKind::Redirect) return dropped;
    const std::size_t handed = std::min(size, kLongestDroppedBody);
    DiscardSink discard;
    try {
        parser.StartBody(parser.Head());
        dropped.taken = parser.FeedBody(data, handed, discard);
        dropped.whole = parser.EndedByFraming();
    } catch (const TransferError&) {
        // A framing in doubt, or a broken body, of a reply that is not taken only closes its
        // connection.
        dropped.taken = handed;
    }
    return dropped;
}

void StoreCookies(const ReplyHead& head, Cookies& cookies) {
    for (const std::string& header : head.Headers("Set-Cookie")) {
        // Without a ';' find gives npos, and substr then takes the whole header.
        const std::string pair = header.substr(0, header.find(';'));
        // The first '=' splits the pair, so "a=b=c; Path=/" gives the name "a" and the value
        // "b=c".
        const std::size_t equals = pair.find('=');
        if (equals == std::string::npos) continue;
        const std::string name = Trim(pair.substr(0, equals));
        const std::string value = Trim(pair.substr(equals + 1));
        if (name.empty()) continue;
        const auto existing = std::find_if(cookies.begin(), cookies.end(), [&](const auto& cookie) {
            return cookie.first == name;
        });
        if (existing != cookies.end()) {
            existing->second = value;
        } else {
            cookies.emplace_back(name, value);
        }
    }
}

}  // namespace updater::http
