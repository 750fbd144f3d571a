/*
 * Converts bytes and numbers to hexadecimal text and back, high digit first.
 */
#include "text/hex.h"

namespace hex {
namespace {

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

}  // namespace

std::string Lower(const std::uint8_t* bytes, std::size_t size) {
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += kLowerDigits[bytes[i] >> 4];
        text += kLowerDigits[bytes[i] & 0x0F];
    }
    return text;
}

std::string Upper(unsigned long long value, std::size_t width) {
    std::string text;
    // Runs at least once, so 0 gives "0".
    do {
        text.insert(text.begin(), kUpperDigits[value & 0x0F]);
        value >>= 4;
    } while (value != 0);
    // The width is a minimum: 10 at width 2 gives "0A", and longer numbers are not cut.
    if (text.size() < width) text.insert(0, width - text.size(), '0');
    return text;
}

std::optional<unsigned long long> ReadNumber(std::string_view digits) {
    // Sixteen digits fill 64 bits, so the multiplication below cannot overflow; leading zeros
    // count toward the limit.
    if (digits.empty() || digits.size() > 16) return std::nullopt;
    unsigned long long value = 0;
    for (const char c : digits) {
        const int digit = DigitValue(c);
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return value;
}

}  // namespace hex
