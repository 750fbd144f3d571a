#include "updater/http/client.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "platform/socket.h"
#include "platform/wait.h"
#include "updater/http/reply_reader.h"
#include "updater/http/request.h"
#include "updater/http/resume.h"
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

class DiscardSink : public BodySink {
  public:
    void Write(const char*, std::size_t) override {}
    void Reset() override {}
};

// Adds the cookie of each Set-Cookie header ("name=value; attributes...") to `cookies`, or
// replaces the value of a cookie of the same name where it already stands.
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

// What one request led to.
struct Step {
    // Where a redirect leads.
    std::optional<Address> redirect;
    // The reply could not continue the bytes kept: the sink was emptied, and the download starts
    // over without Range.
    bool startOver = false;
};

// One request on its own connection, asking for the body from byte `rangeFrom` on when that is
// not 0. Ends with the body in the sink, a redirect or a start over.
Step Exchange(const Address& address, Cookies& cookies, BodySink& sink, const Options& options,
              std::uint64_t rangeFrom) {
    platform::TcpConnection connection(address.name, address.port, options.connectTimeoutMs,
                                       options.idle);
    const std::string request = BuildRequest(address, cookies, rangeFrom);
    connection.Send(request.data(), request.size());

    ConnectionSource source(connection, options, ToString(address));
    ReplyReader reader(source);
    const ReplyHead head = reader.ReadFinalHead();
    if (options.replyHead) options.replyHead(head);
    StoreCookies(head, cookies);

    const ResumedReply resumed =
        rangeFrom > 0 ? JudgeResumedReply(rangeFrom, head) : ResumedReply::Other;
    if (resumed == ResumedReply::Unusable) {
        sink.Reset();
        return {std::nullopt, true};
    }
    if (head.status >= 200 && head.status < 300) {
        if (resumed == ResumedReply::Whole) sink.Reset();
        reader.ReadBody(head, sink);
        return {};
    }
    if (head.status >= 300 && head.status < 400 && head.status != 304) {
        const auto location = head.Header("Location");
        if (!location) {
            throw TransferError("redirect " + std::to_string(head.status) +
                                " without a Location from " + ToString(address));
        }
        return {ResolveLocation(address, *location), false};
    }
    const std::string failure = "server answered " + std::to_string(head.status) + " " +
                                head.reason + " for " + ToString(address);
    DiscardSink discard;
    try {
        reader.ReadBody(head, discard);
    } catch (const TransferError&) {
        // The status is the failure to report: the server did answer, and a broken or cut body
        // after it adds nothing.
    } catch (const platform::NetworkError&) {
    }
    throw TransferError(failure);
}

// One download from `start`: its requests, redirects and cookies. False when it must start over
// without Range.
bool FollowRedirects(const Address& start, BodySink& sink, const Options& options,
                     std::uint64_t rangeFrom) {
    Address address = start;
    Cookies cookies;
    for (int redirects = 0;; ++redirects) {
        Step step;
        try {
            step = Exchange(address, cookies, sink, options, rangeFrom);
        } catch (const platform::NetworkError& error) {
            // A name not resolved, a connection refused, reset or not made in time.
            throw ServerGone(std::string(error.what()) + " (" + ToString(address) + ")");
        }
        if (step.startOver) return false;
        if (!step.redirect) return true;
        if (redirects == kMostRedirects) {
            throw TransferError("more than " + std::to_string(kMostRedirects) +
                                " redirects, the last one from " + ToString(address));
        }
        address = *step.redirect;
        // The bytes kept stay until the final reply tells what becomes of them.
        if (rangeFrom == 0) sink.Reset();
    }
}

}  // namespace

void Get(const std::string& text, BodySink& sink, const Options& options) {
    const Address start = ParseAddress(text);
    if (!FollowRedirects(start, sink, options, options.rangeFrom)) {
        FollowRedirects(start, sink, options, 0);
    }
}

}  // namespace updater::http
