/*
 * Checks the hexadecimal helpers in both directions: bytes and numbers written as digits, and
 * digits read back to their values or refused with an empty optional. The first test passes what
 * the writers return to the reader, so the two must agree on each byte value. The other two
 * compare with fixed texts and values, which also catches faults that would cancel out in a round
 * trip.
 */
#include "text/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

// Every byte value is written as two lowercase digits and read back from either case; the
// neighbours of the digit ranges in ASCII are no digits.
TEST(HexTest, EveryByteRoundTripsInEitherCase) {
    for (int value = 0; value < 256; ++value) {
        const std::array<std::uint8_t, 1> byte{static_cast<std::uint8_t>(value)};
        const std::string lower = hex::Lower(byte);
        ASSERT_EQ(lower.size(), 2u);
        EXPECT_EQ(lower.find_first_not_of("0123456789abcdef"), std::string::npos) << lower;
        EXPECT_EQ(hex::ReadBytes<1>(lower), byte) << lower;
        std::string upper = lower;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(hex::Upper(static_cast<unsigned>(value), 2), upper);
        EXPECT_EQ(hex::ReadBytes<1>(upper), byte);
    }
    // "/" and ":" enclose 0-9, "@" and "G" enclose A-F, "`" and "g" enclose a-f, so a range check
    // off by one fails here. 0xFF is negative where char is signed.
    for (const char c : std::string("/:@G`g \x7f\xff")) {
        EXPECT_FALSE(hex::IsHexDigit(c)) << static_cast<int>(c);
        EXPECT_EQ(hex::ReadNumber(std::string(1, c)), std::nullopt) << static_cast<int>(c);
    }
    static_assert(hex::IsHexDigit('0') && hex::IsHexDigit('9') && hex::IsHexDigit('a') &&
                  hex::IsHexDigit('F') && !hex::IsHexDigit('g'));
}

TEST(HexTest, WritesBytesInOrderAndNumbersPaddedToTheirWidth) {
    const std::array<std::uint8_t, 4> bytes{0x00, 0x0F, 0xA0, 0xFF};
    EXPECT_EQ(hex::Lower(bytes), "000fa0ff");
    EXPECT_EQ(hex::Lower(bytes.data(), 0), "");
    EXPECT_EQ(hex::Upper(0, 2), "00");
    EXPECT_EQ(hex::Upper(0x800B0100, 8), "800B0100");
    EXPECT_EQ(hex::Upper(1, 8), "00000001");
    // The width is a minimum: five digits asked for at width 2 stay five, so no high digit is
    // lost.
    EXPECT_EQ(hex::Upper(0x12345, 2), "12345");
    EXPECT_EQ(hex::Upper(std::numeric_limits<unsigned long long>::max(), 0), "FFFFFFFFFFFFFFFF");
}

TEST(HexTest, ReadsOnlyDigitsAndExactlyAsManyAsAsked) {
    struct NumberCase {
        std::string text;
        std::optional<unsigned long long> value;
    };
    // Sixteen digits fill 64 bits; "1" and sixteen zeros is 2^64, which must be refused and not
    // wrap to 0. Signs, blanks and "0x", which strtoull would accept, are refused too.
    for (const NumberCase& c :
         {NumberCase{"0", 0}, NumberCase{"fF", 255}, NumberCase{"0010", 16},
          NumberCase{"FFFFFFFFFFFFFFFF", std::numeric_limits<unsigned long long>::max()},
          NumberCase{"10000000000000000", std::nullopt}, NumberCase{"", std::nullopt},
          NumberCase{"1g", std::nullopt}, NumberCase{" 1", std::nullopt},
          NumberCase{"1 ", std::nullopt}, NumberCase{"-1", std::nullopt},
          NumberCase{"+1", std::nullopt}, NumberCase{"0x1", std::nullopt}}) {
        EXPECT_EQ(hex::ReadNumber(c.text), c.value) << '"' << c.text << '"';
    }
    using Two = std::array<std::uint8_t, 2>;
    struct BytesCase {
        std::string text;
        std::optional<Two> bytes;
    };
    // Two bytes need exactly four characters. "0aFg" and "0a f" have that length and fail on a
    // character instead.
    for (const BytesCase& c : {BytesCase{"0aFf", Two{0x0A, 0xFF}}, BytesCase{"0aF", std::nullopt},
                               BytesCase{"0aFf0", std::nullopt}, BytesCase{"0aFg", std::nullopt},
                               BytesCase{"0a f", std::nullopt}, BytesCase{"", std::nullopt}}) {
        EXPECT_EQ(hex::ReadBytes<2>(c.text), c.bytes) << '"' << c.text << '"';
    }
}

}  // namespace
