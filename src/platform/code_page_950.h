// Unicode text (UTF-8) and code page 950, the system code page of the players' Windows (Big5
// with Microsoft's additions), whatever code page this system uses: Windows' own conversion
// there, iconv's on Linux.
#pragma once

#include <optional>
#include <string>

namespace platform {

// True when this system reads 8-bit text as code page 950, as the players' Windows do, so that
// code that walks such text (platform/code_page.h) steps over its characters as theirs does.
// Always on Linux, where that code assumes code page 950.
bool SystemCodePageIs950();

// The code page 950 form of UTF-8 text, or none when the text is not valid UTF-8 or one of its
// characters has no code page 950 code that reads back as that same character (no best-fit
// substitutes: "é" is not "e").
std::optional<std::string> Utf8ToCodePage950(const std::string& text);

// The UTF-8 form of code page 950 text; a byte that names no character becomes U+FFFD.
std::string CodePage950ToUtf8(const std::string& text);

// The upper-case form of UTF-8 text, letter by letter over all of Unicode, as Windows' file
// systems compare names: two names that differ only in letter case have the same key.
std::string CaseKey(const std::string& text);

}  // namespace platform
