// Hexadecimal digits, read and written: digests and thumbprints, chunk sizes, IPv6 groups, and the
// codes and bytes that messages write out. Portable text rules with no system call, used by every
// layer. The digit test is constexpr so that the build can hold its own settings to rules that
// use it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hex {

// The value of a hexadecimal digit of either case, or -1 for any other character.
constexpr int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr bool IsHexDigit(char c) { return DigitValue(c) >= 0; }

// Bytes as two lowercase digits each, first byte first: the form of digests and thumbprints.
std::string Lower(const std::uint8_t* bytes, std::size_t size);

template <std::size_t N>
std::string Lower(const std::array<std::uint8_t, N>& bytes) {
    return Lower(bytes.data(), N);
}

// `value` in uppercase digits, padded with zeros to at least `width` digits: the form of error
// codes and escaped bytes in messages.
std::string Upper(unsigned long long value, std::size_t width);

// The number that `digits` writes: 1 to 16 digits of either case and nothing else (no sign, no
// "0x", no blanks). None for any other text.
std::optional<unsigned long long> ReadNumber(std::string_view digits);

// The N bytes that exactly 2N digits of either case write, first byte first; none for any other
// text.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> ReadBytes(std::string_view digits) {
    if (digits.size() != 2 * N) return std::nullopt;
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < N; ++i) {
        const int high = DigitValue(digits[2 * i]);
        const int low = DigitValue(digits[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return bytes;
}

}  // namespace hex
