// Letter case of ASCII text: the one rule for folding names, header fields, host names and titles,
// where only the 26 ASCII letters have a case and every other byte (a digit, a double-byte
// character's byte) stays as it is. constexpr, so that the build can hold its own settings to
// rules that use it.
#pragma once

#include <string>

namespace ascii {

constexpr bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsLetter(char c) { return IsUpper(c) || IsLower(c); }

constexpr char ToLower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpper(char c) { return IsLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// Every ASCII letter of `text` in lower case.
inline std::string Lower(std::string text) {
    for (char& c : text) c = ToLower(c);
    return text;
}

}  // namespace ascii
