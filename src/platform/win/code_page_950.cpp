/*
 * Converts between UTF-8 and code page 950 by way of UTF-16, and builds keys for comparing text
 * without regard to case. Conversion to the code page is strict: it gives no value where the text
 * would not survive the way back.
 */
#include "platform/code_page_950.h"

#include <windows.h>

#include "platform/win/text.h"

namespace platform {
namespace {

constexpr UINT kCodePage950 = 950;

}  // namespace

bool SystemCodePageIs950() { return GetACP() == kCodePage950; }

std::optional<std::string> Utf8ToCodePage950(const std::string& text) {
    // Windows answers 0 for zero-length input, which would look like a failure below.
    if (text.empty()) return text;
    // Only a check: MB_ERR_INVALID_CHARS makes malformed UTF-8 fail here.
    const int wideLength = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                               static_cast<int>(text.size()), nullptr, 0);
    if (wideLength <= 0) return std::nullopt;
    const std::wstring wide = Utf8ToWide(text);
    BOOL substituted = FALSE;
    // This first call measures. For U+4E2D, three bytes of UTF-8 become one UTF-16 unit and
    // `length` is 2. Without WC_NO_BEST_FIT_CHARS a lookalike could be used without `substituted`
    // being set.
    const int length =
        WideCharToMultiByte(kCodePage950, WC_NO_BEST_FIT_CHARS, wide.data(),
                            static_cast<int>(wide.size()), nullptr, 0, nullptr, &substituted);
    if (length <= 0 || substituted) return std::nullopt;
    std::string converted(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(kCodePage950, WC_NO_BEST_FIT_CHARS, wide.data(),
                        static_cast<int>(wide.size()), converted.data(), length, nullptr,
                        &substituted);
    // A character the code page keeps under another character's code does not read back.
    if (substituted || ToWide(converted, kCodePage950) != wide) return std::nullopt;
    return converted;
}

std::string CodePage950ToUtf8(const std::string& text) {
    return FromWide(ToWide(text, kCodePage950), CP_UTF8);
}

// Uppercases under the invariant locale, so the key does not depend on the user's language: "abc"
// and "Abc" both give "ABC".
std::string CaseKey(const std::string& text) {
    const std::wstring wide = Utf8ToWide(text);
    if (wide.empty()) return {};
    std::wstring upper(wide.size(), L'\0');
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(),
                  static_cast<int>(wide.size()), upper.data(), static_cast<int>(upper.size()),
                  nullptr, nullptr, 0);
    return FromWide(upper, CP_UTF8);
}

}  // namespace platform
