// Addresses as the client takes them: "http://" addresses split into host, port and path, and
// the Locations of redirects resolved against the address they came from.
#include <gtest/gtest.h>

#include "updater/http/transfer_error.h"
#include "updater/http/url.h"

namespace {

using updater::http::Address;
using updater::http::ParseAddress;
using updater::http::ResolveLocation;
using updater::http::TransferError;

TEST(ParseAddress, NameAndPort) {
    const Address plain = ParseAddress("http://update.example/listen/Calvenor/x");
    EXPECT_EQ(plain.name, "update.example");
    EXPECT_EQ(plain.port, 80);
    const Address withPort = ParseAddress("http://127.0.0.1:8123/x");
    EXPECT_EQ(withPort.name, "127.0.0.1");
    EXPECT_EQ(withPort.port, 8123);
    // The brackets keep the colons of an IPv6 address apart from the one before the port. The name
    // loses them, while the host keeps both brackets and port.
    const Address v6 = ParseAddress("http://[::1]:81/x");
    EXPECT_EQ(v6.name, "::1");
    EXPECT_EQ(v6.host, "[::1]:81");
    EXPECT_EQ(v6.port, 81);
}

// Both lists of refused addresses below run through this one class, so another address needs only
// a new row.
class BadAddressTest : public ::testing::TestWithParam<const char*> {};

// Only a TransferError passes: a returned address or an exception of an unrelated type fails the
// row.
TEST_P(BadAddressTest, Refused) { EXPECT_THROW(ParseAddress(GetParam()), TransferError); }

// Ports 0 and 65536 lie just outside 1 to 65535. A colon with no digits after it is refused and
// does not fall back to port 80.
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

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LocationCase. Without it a failing row would be shown as the raw bytes of three pointers.
void PrintTo(const LocationCase& c, std::ostream* out) { *out << c.location; }

class LocationTest : public ::testing::TestWithParam<LocationCase> {};

TEST_P(LocationTest, Resolved) {
    // The base has a port other than 80 and a file two folders deep, so a lost port or folder
    // shows in the result.
    const Address current = ParseAddress("http://127.0.0.1:81/listen/Calvenor/pixmap/a.bmp");
    const Address next = ResolveLocation(current, GetParam().location);
    EXPECT_EQ(next.host, GetParam().host);
    EXPECT_EQ(next.path, GetParam().path);
}

// "b.bmp" replaces what follows the last "/" of the current path. In the third row the first
// backslash becomes "/", but the 0x5C after 0xB3 is the second byte of a character and stays.
// Blanks around a Location and its "#" part are dropped. "//mirror.example/z" names a new host, so
// port 81 is not carried over.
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
    // "javascript:x" has no "//" but must still count as another scheme, not as a file name beside
    // "a". Two blanks are refused just as the empty text is.
    for (const char* location : {"https://h/listen/a", "ftp://h/a", "javascript:x", "", "  "}) {
        EXPECT_THROW(ResolveLocation(current, location), TransferError) << location;
    }
}

// A relative Location "\r" once made the request line "GET /listen/\r HTTP/1.1", and an
// absolute one the header "Host: \r".
TEST(ResolveLocation, RefusesControlBytesAndHostsOutsideTheRule) {
    const Address current = ParseAddress("http://h/listen/a");
    // The rows put a bad byte or host into each form a Location can take: relative, absolute path,
    // full address and "//host". A line feed at the end is refused, not trimmed as a blank would
    // be.
    for (const char* location : {"\r", "x\ry", "/\n", "http://\r", "http://\r/x", "//\r/x",
                                 "http://a b/x", "http://u@h/x", "b\x7f"}) {
        EXPECT_THROW(ResolveLocation(current, location), TransferError) << location;
    }
}

// LocationTest compares only host and path, so a port number that fell back to 80 beside a correct
// host text would pass there; this checks the number itself.
TEST(ResolveLocation, KeepsPortOfTheCurrentAddress) {
    const Address next = ResolveLocation(ParseAddress("http://h:8123/a/b"), "/c");
    EXPECT_EQ(next.name, "h");
    EXPECT_EQ(next.port, 8123);
}

}  // namespace
