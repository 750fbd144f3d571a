// Decimal digits, read: the whole numbers of manifests (sizes, release numbers), of HTTP heads
// and addresses, of dates and of the publisher's options. The program's one decimal reader, with
// no system call; constexpr so that the build can hold its own settings to rules that use it.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace decimal {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True for a non-empty text of decimal digits only.
constexpr bool IsDigits(std::string_view text) {
    for (const char c : text) {
        if (!IsDigit(c)) return false;
    }
    return !text.empty();
}

// The number that `digits` writes when it is at most `most`: one or more decimal digits and
// nothing else (no sign, no blanks; leading zeros are read as they stand). None for any other
// text, and for a larger number however many digits it has.
constexpr std::optional<std::uint64_t> ReadNumber(
    std::string_view digits, std::uint64_t most = std::numeric_limits<std::uint64_t>::max()) {
    if (!IsDigits(digits)) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (digit > most || value > (most - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace decimal
