#include "updater/http/client.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "platform/socket.h"
#include "platform/wait.h"
#include "updater/http/reply_reader.h"
#include "updater/http/request.h"
#include "updater/http/text.h"
#include "updater/http/url.h"

namespace updater::http {
namespace {

// Reads from the connection in slices (platform::WaitInSlices), calling the idle callback
// between them, and fails with ServerGone once nothing has arrived for the stall limit.
class ConnectionSource : public ByteSource {
  public:
    ConnectionSource(platform::TcpConnection& connection, const Options& options,
                     std::string address)
        : connection_(connection), options_(options), address_(std::move(address)) {}

    std::size_t Read(char* buffer, std::size_t size) override {
        const std::optional<std::size_t> received = platform::WaitInSlices(
            platform::WaitClock::now() + std::chrono::milliseconds(options_.stallTimeoutMs),
            [&](int ms) { return connection_.Receive(buffer, size, ms); },
            [this] {
                if (options_.idle) options_.idle();
            });
        if (!received) {
            throw ServerGone("no data received for " + std::to_string(options_.stallTimeoutMs) +
                             " ms from " + address_);
        }
        return *received;
    }

  private:
    platform::TcpConnection& connection_;
    const Options& options_;
    std::string address_;
};

// One request on its own connection. Returns where a redirect leads, or no value when the body
// is in the sink.
std::optional<Address> Exchange(const Address& address, Cookies& cookies, BodySink& sink,
                                const Options& options) {
    platform::TcpConnection connection(address.name, address.port, options.connectTimeoutMs,
                                       options.idle);
    const std::string request = BuildRequest(address, cookies);
    connection.Send(request.data(), request.size());

    ConnectionSource source(connection, options, ToString(address));
    ReplyReader reader(source);
    const ReplyHead head = reader.ReadFinalHead();
    if (options.replyHead) options.replyHead(head);
    StoreCookies(head, cookies);

    switch (KindOf(head)) {
        case ReplyKind::Success:
            reader.ReadBody(head, sink);
            return std::nullopt;
        case ReplyKind::Redirect:
            return RedirectTarget(address, head);
        case ReplyKind::Failure:
            break;
    }
    DiscardSink discard;
    try {
        reader.ReadBody(head, discard);
    } catch (const TransferError&) {
        // The status is the failure to report: the server did answer, and a broken or cut body
        // after it adds nothing.
    } catch (const platform::NetworkError&) {
    }
    throw FailureOf(address, head);
}

}  // namespace

ReplyKind KindOf(const ReplyHead& head) {
    if (head.status >= 200 && head.status < 300) return ReplyKind::Success;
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

TransferError FailureOf(const Address& address, const ReplyHead& head) {
    return TransferError("server answered " + std::to_string(head.status) + " " + head.reason +
                         " for " + ToString(address));
}

TransferError TooManyRedirects(const Address& address) {
    return TransferError("more than " + std::to_string(kMostRedirects) +
                         " redirects, the last one from " + ToString(address));
}

ServerGone NetworkFailure(const Address& address, const std::string& reason) {
    return ServerGone(reason + " (" + ToString(address) + ")");
}

void StoreCookies(const ReplyHead& head, Cookies& cookies) {
    for (const std::string& header : head.Headers("Set-Cookie")) {
        const std::string pair = header.substr(0, header.find(';'));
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

void Get(const std::string& text, BodySink& sink, const Options& options) {
    Address address = ParseAddress(text);
    Cookies cookies;
    for (int redirects = 0;; ++redirects) {
        std::optional<Address> next;
        try {
            next = Exchange(address, cookies, sink, options);
        } catch (const platform::NetworkError& error) {
            // A name not resolved, a connection refused, reset or not made in time.
            throw NetworkFailure(address, error.what());
        }
        if (!next) return;
        if (redirects == kMostRedirects) throw TooManyRedirects(address);
        address = *next;
        sink.Reset();
    }
}

}  // namespace updater::http
