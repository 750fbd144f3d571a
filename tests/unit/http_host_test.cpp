/*
 * Checks the rule for the host part of a URL: a name, an IPv4 address or a bracketed IPv6 address,
 * each with an optional port. Two tables feed accepted and refused texts to IsValidHost, and many
 * entries in one have a near twin in the other that sits just across a limit. The last test looks
 * at what ParseHost makes of a valid text.
 */
#include <gtest/gtest.h>

#include "updater/http/host.h"

namespace {

using updater::http::IsValidHost;
using updater::http::ParseHost;

TEST(HostRule, AcceptsNamesAddressesAndPorts) {
    for (const char* host : {"update.calvenor.example",
                             "localhost",
                             "a",
                             "a-b.c0",
                             "1host.example",
                             "127.0.0.1",
                             "127.0.0.1:8123",
                             "0.0.0.0",
                             "255.255.255.255",
                             "h:1",
                             "h:65535",
                             "h:080",
                             "[::1]",
                             "[::1]:81",
                             "[::]",
                             "[1:2:3:4:5:6:7:8]",
                             "[1::8]",
                             "[::ffff:192.0.2.1]",
                             "[64:ff9b::192.0.2.1]",
                             "[FE80::AbCd]"}) {
        EXPECT_TRUE(IsValidHost(host)) << host;
    }
    // Three labels of 63, one of 61 and three dots make 253 characters, the longest name accepted.
    const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(61, 'd');
    ASSERT_EQ(longest.size(), 253u);
    EXPECT_TRUE(IsValidHost(longest));
    // The last label grows to just 62, so it is the total of 254 that is refused.
    EXPECT_FALSE(IsValidHost(longest + "d"));
    // The opposite case: 72 characters in total, but a first label of 64.
    EXPECT_FALSE(IsValidHost(std::string(64, 'a') + ".example"));
}

TEST(HostRule, RefusesEverythingElse) {
    // Names made of numbers alone are refused unless they form a full IPv4 address, hence "1234",
    // "10.1" and "1.2.3".
    for (const char* host : {"",
                             "evil example",
                             "user@host",
                             "h\r",
                             "\r",
                             "h\x7f",
                             "h\t",
                             "a_b.example",
                             "a..b",
                             ".a",
                             "a.",
                             "-a.example",
                             "a-.example",
                             "h:",
                             "h:0",
                             "h:65536",
                             "h:123456",
                             "h:8a",
                             "h:80:81",
                             "h:-1",
                             "1234",
                             "10.1",
                             "1.2.3",
                             "1.2.3.4.5",
                             "256.1.1.1",
                             "01.2.3.4",
                             "1.2.3.04",
                             "0x7f.0.0.1",
                             "::1",
                             "[::1",
                             "[::1]x",
                             "[::1]:",
                             "[1:2:3:4:5:6:7]",
                             "[1:2:3:4:5:6:7:8:9]",
                             "[1::2::3]",
                             "[:::1]",
                             "[12345::1]",
                             "[::1%25eth0]",
                             "[1.2.3.4]",
                             "[::g]",
                             "[]",
                             "[::1.2.3]",
                             "\xA4\x40.example"}) {
        EXPECT_FALSE(IsValidHost(host)) << host;
    }
}

TEST(HostRule, SplitsNameAndPort) {
    // The constexpr makes ParseHost run during compilation, so it must stay usable there. The name
    // comes back without its brackets.
    constexpr auto v6 = ParseHost("[::1]:8123");
    static_assert(v6.has_value() && v6->name == "::1" && v6->port == 8123);
    const auto plain = ParseHost("update.example");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->name, "update.example");
    // Without a port in the text, the result holds 80.
    EXPECT_EQ(plain->port, 80);
}

}  // namespace
