/*
 * Runs a table of texts through decimal::ReadNumber, each with the largest value it may return,
 * and expects the number or no value. Static assertions also need ReadNumber and IsDigit to work
 * at compile time.
 */
#include "text/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace {

// 2^64 - 1, or 18446744073709551615. The table reads that text as itself and refuses the one a
// unit higher, which would wrap to 0 in unchecked 64-bit arithmetic.
constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();

TEST(DecimalTest, ReadsDigitsOnlyUpToTheLimit) {
    const struct {
        std::string_view text;
        std::uint64_t most;
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {"0", kMost, 0},
        {"007", kMost, 7},
        {"18446744073709551615", kMost, kMost},
        {"18446744073709551616", kMost, std::nullopt},
        {"99999999999999999999", kMost, std::nullopt},
        {"", kMost, std::nullopt},
        {"+1", kMost, std::nullopt},
        {"-1", kMost, std::nullopt},
        {" 1", kMost, std::nullopt},
        {"1 ", kMost, std::nullopt},
        {"1a", kMost, std::nullopt},
        {"0x1", kMost, std::nullopt},
        {"3650", 3650, 3650},
        {"3651", 3650, std::nullopt},
        {"00003650", 3650, 3650},
        // A single digit above a limit below ten.
        {"7", 5, std::nullopt},
        {"5", 5, 5},
        {"0", 0, 0},
        {"1", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decimal::ReadNumber(c.text, c.most), c.expected) << c.text << " " << c.most;
    }
    static_assert(decimal::ReadNumber("42") == std::uint64_t{42});
    // '/' and ':' stand just before '0' and just after '9' in ASCII, so a range off by one does
    // not compile.
    static_assert(decimal::IsDigit('0') && decimal::IsDigit('9') && !decimal::IsDigit('/') &&
                  !decimal::IsDigit(':') && !decimal::IsDigit('a'));
}

}  // namespace
