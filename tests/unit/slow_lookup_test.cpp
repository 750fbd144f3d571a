// Connections to names whose look-up takes seconds, or never ends, through the slow resolver
// preloaded into this test (tests/support/slow_lookup.cpp; SLOW_LOOKUP_MS set by CTest).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "http_test_doubles.h"
#include "http_test_server.h"
#include "platform/socket.h"
#include "updater/http/transfers.h"

namespace {

using Clock = std::chrono::steady_clock;
using test_support::HttpTestServer;
using test_support::Reply;
using updater::http::ServerGone;
using updater::http::Transfers;

// The longest a call may keep the caller while a look-up runs, in milliseconds: one slice of
// 50 ms, with room for a slow machine and the sanitizers.
constexpr long long kPrompt = 250;
// How long the slow resolver takes for slow-lookup.test and failing-lookup.test.
constexpr long long kLookUp = 1500;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Runs `call`, and how many milliseconds it took.
template <typename Call>
long long Timed(Call call) {
    const auto start = Clock::now();
    call();
    return MsSince(start);
}

// A download stepped to its end, with the longest any Start() or Step() kept the caller.
struct Outcome {
    std::optional<std::string> failure;  // the ServerGone's text, if it ended so
    long long took = 0;
    long long longestCall = 0;
};

Outcome Download(Transfers& transfers, const std::string& address, RecordingSink& sink) {
    Outcome run;
    const auto start = Clock::now();
    run.longestCall = Timed([&] { transfers.Start(address, sink); });
    for (;;) {
        std::vector<Transfers::Ended> ended;
        run.longestCall = std::max(run.longestCall, Timed([&] { ended = transfers.Step(); }));
        if (ended.empty()) continue;
        run.took = MsSince(start);
        if (ended[0].failure) {
            try {
                std::rethrow_exception(ended[0].failure);
            } catch (const ServerGone& gone) {
                run.failure = gone.what();
            }
        }
        return run;
    }
}

TEST(SlowLookUpTest, ADownloadGoesOnWhileTheCallerKeepsControlDuringTheLookUp) {
    HttpTestServer server;
    server.Answer("/a", Reply::WithBody(200, "resolved late"));
    Transfers transfers(false, {15000, 5000});
    RecordingSink sink;
    const Outcome run = Download(
        transfers, "http://slow-lookup.test:" + std::to_string(server.Port()) + "/a", sink);
    EXPECT_EQ(run.failure, std::nullopt);
    EXPECT_EQ(sink.text, "resolved late");
    // The look-up did take its time, and no call held the caller for it.
    EXPECT_GE(run.took, kLookUp);
    EXPECT_LT(run.longestCall, kPrompt);
}

TEST(SlowLookUpTest, ALookUpThatNeverEndsFailsAtTheConnectionLimit) {
    Transfers transfers(false, {400, 5000});
    RecordingSink sink;
    const Outcome run = Download(transfers, "http://endless-lookup.test:8080/a", sink);
    ASSERT_TRUE(run.failure.has_value());
    EXPECT_NE(run.failure->find("timed out after 400 ms"), std::string::npos) << *run.failure;
    EXPECT_GE(run.took, 400);
    EXPECT_LT(run.took, 400 + kPrompt);
    EXPECT_LT(run.longestCall, kPrompt);
}

TEST(SlowLookUpTest, ANameThatDoesNotResolveEndsAsTheServerGone) {
    Transfers transfers(false, {15000, 5000});
    RecordingSink sink;
    const Outcome run = Download(transfers, "http://failing-lookup.test:8080/a", sink);
    ASSERT_TRUE(run.failure.has_value());
    EXPECT_NE(run.failure->find("cannot resolve failing-lookup.test"), std::string::npos)
        << *run.failure;
    EXPECT_LT(run.longestCall, kPrompt);
}

TEST(SlowLookUpTest, AConnectionLeftDuringItsLookUpGoesAtOnce) {
    const auto took = Timed([] {
        platform::TcpConnection connection("endless-lookup.test", 8080);
        EXPECT_FALSE(connection.ContinueConnect(0));
        std::vector<platform::SocketWait> waits{{&connection, true, false}};
        platform::WaitForSockets(waits, 50);
        EXPECT_FALSE(waits[0].ready);
        EXPECT_FALSE(connection.ContinueConnect(30));
    });
    EXPECT_LT(took, kPrompt);
}

TEST(SlowLookUpTest, TheWaitOverSocketsMarksAConnectionWhoseLookUpEnded) {
    HttpTestServer server;
    platform::TcpConnection connection("slow-lookup.test", server.Port());
    std::vector<platform::SocketWait> waits{{&connection, true, false}};
    const auto start = Clock::now();
    while (!waits[0].ready) {
        ASSERT_LT(Timed([&] { platform::WaitForSockets(waits, 50); }), kPrompt);
        ASSERT_LT(MsSince(start), kLookUp * 3);
    }
    EXPECT_GE(MsSince(start), kLookUp - 100);
    EXPECT_TRUE(connection.ContinueConnect(2000));
}

}  // namespace
