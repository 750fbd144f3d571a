// A connection attempt to an address that refuses it, on the system's own sockets (under Wine in
// the Windows builds).
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

// Nothing listens on port 1 of the loopback address: the system refuses there at once, often
// while the attempt is still being started.
constexpr std::uint16_t kRefusingPort = 1;

// A refusal met while the attempt starts is no failure of the start: it comes out of
// ContinueConnect, where the caller takes every failure of a connection, after the wait over
// sockets has marked the connection ready to go on.
TEST(TcpConnectionTest, ARefusalComesOutOfContinueConnectEvenWhenMetAtTheStart) {
    platform::TcpConnection connection("127.0.0.1", kRefusingPort);
    std::vector<platform::SocketWait> waits{{&connection, true, false}};
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!waits[0].ready && std::chrono::steady_clock::now() < giveUp) {
        platform::WaitForSockets(waits, 100);
    }
    ASSERT_TRUE(waits[0].ready);
    EXPECT_THROW(
        {
            while (!connection.ContinueConnect(100)) {
            }
        },
        platform::NetworkError);
}

}  // namespace
