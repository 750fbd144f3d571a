#include <gtest/gtest.h>

#include "http_test_doubles.h"
#include "updater/http/request.h"
#include "updater/http/transfer_error.h"
#include "updater/http/url.h"

namespace {

using updater::http::Address;
using updater::http::BuildRequest;
using updater::http::ParseAddress;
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

// The rest of a cut body: the very request, and one Range header last. None for 0.
TEST(RequestBytes, RangeForTheRestOfABody) {
    const Address address = ParseAddress("http://h:81/x");
    EXPECT_EQ(BuildRequest(address, {}, 400),
              ExpectedRequest("/x", "h:81", "Range: bytes=400-\r\n"));
    EXPECT_EQ(
        BuildRequest(address, {{"a", "1"}}, 18446744073709551615u),
        ExpectedRequest("/x", "h:81", "Cookie: a=1\r\nRange: bytes=18446744073709551615-\r\n"));
    EXPECT_EQ(BuildRequest(address, {}, 0), ExpectedRequest("/x", "h:81"));
}

// A piece of a file: the first and the last byte, also from byte 0 and past 4 GiB.
TEST(RequestBytes, RangeForAPiece) {
    const Address address = ParseAddress("http://h:81/x");
    EXPECT_EQ(BuildRequest(address, {}, 0, 99),
              ExpectedRequest("/x", "h:81", "Range: bytes=0-99\r\n"));
    EXPECT_EQ(BuildRequest(address, {}, 4294967296u, 4294967296u + 65535),
              ExpectedRequest("/x", "h:81", "Range: bytes=4294967296-4295032831\r\n"));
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

}  // namespace
