#include <gtest/gtest.h>

#include "http_test_doubles.h"
#include "updater/http/request.h"
#include "updater/http/transfer_error.h"
#include "updater/http/url.h"

namespace {

using updater::http::Address;
using updater::http::BuildRequest;
using updater::http::ParseAddress;
using updater::http::ResolveLocation;
using updater::http::TransferError;

struct RequestCase {
    const char* address;
    const char* path;
    const char* host;
};

void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.address; }

class RequestBytesTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestBytesTest, ExactBytes) {
    const RequestCase& c = GetParam();
    EXPECT_EQ(BuildRequest(ParseAddress(c.address), {}), ExpectedRequest(c.path, c.host));
}

// Code page 950: 0xB3 0x5C is one character whose second byte is "\"; it must go out unchanged.
INSTANTIATE_TEST_SUITE_P(
    Names, RequestBytesTest,
    ::testing::Values(RequestCase{"http://update.example/listen/Calvenor/VersionInfo.ini",
                                  "/listen/Calvenor/VersionInfo.ini", "update.example"},
                      RequestCase{"http://update.example/listen/Calvenor/pixmap\\a.bmp",
                                  "/listen/Calvenor/pixmap/a.bmp", "update.example"},
                      RequestCase{"http://update.example/listen/Calvenor/\xB3\x5C.txt",
                                  "/listen/Calvenor/\xB3\x5C.txt", "update.example"},
                      RequestCase{
                          "http://update.example/listen/Calvenor/pixmap\\\xB3\x5C\\\xA4\x40.bmp",
                          "/listen/Calvenor/pixmap/\xB3\x5C/\xA4\x40.bmp", "update.example"},
                      RequestCase{"http://update.example/listen/Calvenor/my file 100%.txt",
                                  "/listen/Calvenor/my file 100%.txt", "update.example"},
                      RequestCase{"http://update.example/listen/Calvenor/a b%20#1.dat",
                                  "/listen/Calvenor/a b%20", "update.example"},
                      RequestCase{"http://127.0.0.1:8123/listen/Calvenor/x.dll",
                                  "/listen/Calvenor/x.dll", "127.0.0.1:8123"},
                      RequestCase{"http://update.example:80/x", "/x", "update.example:80"},
                      RequestCase{"HTTP://update.example", "/", "update.example"}));

TEST(RequestBytes, CookiesInTheOrderSet) {
    EXPECT_EQ(BuildRequest(ParseAddress("http://h:81/x"), {{"a", "1"}, {"b", "2"}}),
              ExpectedRequest("/x", "h:81", "Cookie: a=1; b=2\r\n"));
}

// A cookie comes from a server's Set-Cookie: a control byte in it would end the Cookie line
// early and start a header of the server's choosing.
TEST(RequestBytes, ACookieWithAControlByteIsNeverSent) {
    const Address address = ParseAddress("http://h/x");
    for (const auto& [name, value] : {std::pair{"a", "\r"}, std::pair{"a", "1\nX: y"},
                                      std::pair{"\x7f", "1"}, std::pair{"a\tb", "1"}}) {
        EXPECT_THROW(BuildRequest(address, {{"ok", "1"}, {name, value}}), TransferError) << name;
    }
}

TEST(ParseAddress, NameAndPort) {
    const Address plain = ParseAddress("http://update.example/listen/Calvenor/x");
    EXPECT_EQ(plain.name, "update.example");
    EXPECT_EQ(plain.port, 80);
    const Address withPort = ParseAddress("http://127.0.0.1:8123/x");
    EXPECT_EQ(withPort.name, "127.0.0.1");
    EXPECT_EQ(withPort.port, 8123);
    const Address v6 = ParseAddress("http://[::1]:81/x");
    EXPECT_EQ(v6.name, "::1");
    EXPECT_EQ(v6.host, "[::1]:81");
    EXPECT_EQ(v6.port, 81);
}

class BadAddressTest : public ::testing::TestWithParam<const char*> {};

TEST_P(BadAddressTest, Refused) { EXPECT_THROW(ParseAddress(GetParam()), TransferError); }

INSTANTIATE_TEST_SUITE_P(Addresses, BadAddressTest,
                         ::testing::Values("https://update.example/x", "HTTPS://update.example/x",
                                           "ftp://update.example/x", "update.example/x",
                                           "http:///x", "http://:80/x", "http://h:/x",
                                           "http://h:0/x", "http://h:65536/x", "http://h:8a/x",
                                           "http://[::1/x", ""));

// Each the smallest form of a fault: a host outside the rule, or a control byte anywhere.
INSTANTIATE_TEST_SUITE_P(HostileAddresses, BadAddressTest,
                         ::testing::Values("http://evil example/x", "http://user@host/x",
                                           "http://\r/x", "http://h\r/x", "http://h/\r",
                                           "http://h/x#\n", "http://h/\x7f", "http://h/a\tb",
                                           "http://[::1]x/", "http://[fe80::1%25eth0]/x"));

struct LocationCase {
    const char* location;
    const char* host;
    const char* path;
};

void PrintTo(const LocationCase& c, std::ostream* out) { *out << c.location; }

class LocationTest : public ::testing::TestWithParam<LocationCase> {};

TEST_P(LocationTest, Resolved) {
    const Address current = ParseAddress("http://127.0.0.1:81/listen/Calvenor/pixmap/a.bmp");
    const Address next = ResolveLocation(current, GetParam().location);
    EXPECT_EQ(next.host, GetParam().host);
    EXPECT_EQ(next.path, GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(
    Locations, LocationTest,
    ::testing::Values(LocationCase{"/mirror/b.bmp", "127.0.0.1:81", "/mirror/b.bmp"},
                      LocationCase{"b.bmp", "127.0.0.1:81", "/listen/Calvenor/pixmap/b.bmp"},
                      LocationCase{"sub\\\xB3\x5C.bmp", "127.0.0.1:81",
                                   "/listen/Calvenor/pixmap/sub/\xB3\x5C.bmp"},
                      LocationCase{" c.bmp#top ", "127.0.0.1:81", "/listen/Calvenor/pixmap/c.bmp"},
                      LocationCase{"http://mirror.example:8080/x/y", "mirror.example:8080", "/x/y"},
                      LocationCase{"HTTP://mirror.example", "mirror.example", "/"},
                      LocationCase{"//mirror.example/z", "mirror.example", "/z"}));

TEST(ResolveLocation, RefusesOtherSchemesAndEmptyLocations) {
    const Address current = ParseAddress("http://h/listen/a");
    for (const char* location : {"https://h/listen/a", "ftp://h/a", "javascript:x", "", "  "}) {
        EXPECT_THROW(ResolveLocation(current, location), TransferError) << location;
    }
}

// A relative Location "\r" once made the request line "GET /listen/\r HTTP/1.1", and an
// absolute one the header "Host: \r".
TEST(ResolveLocation, RefusesControlBytesAndHostsOutsideTheRule) {
    const Address current = ParseAddress("http://h/listen/a");
    for (const char* location : {"\r", "x\ry", "/\n", "http://\r", "http://\r/x", "//\r/x",
                                 "http://a b/x", "http://u@h/x", "b\x7f"}) {
        EXPECT_THROW(ResolveLocation(current, location), TransferError) << location;
    }
}

TEST(ResolveLocation, KeepsPortOfTheCurrentAddress) {
    const Address next = ResolveLocation(ParseAddress("http://h:8123/a/b"), "/c");
    EXPECT_EQ(next.name, "h");
    EXPECT_EQ(next.port, 8123);
}

}  // namespace
