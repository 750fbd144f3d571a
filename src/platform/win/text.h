// Conversions between the portable code's texts and the system's UTF-16.
#pragma once

#include <windows.h>

#include <string>

namespace platform {

inline std::wstring ToWide(const std::string& text, UINT codePage) {
    if (text.empty()) return {};
    const int length =
        MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        length);
    return wide;
}

inline std::string FromWide(const std::wstring& wide, UINT codePage) {
    if (wide.empty()) return {};
    const int length = WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), text.data(),
                        length, nullptr, nullptr);
    return text;
}

// UTF-8 (the portable code's user texts) to UTF-16.
inline std::wstring Utf8ToWide(const std::string& text) { return ToWide(text, CP_UTF8); }

// 8-bit text of the system code page (paths, names) to UTF-8, for messages.
inline std::string AnsiToUtf8(const std::string& text) {
    return FromWide(ToWide(text, CP_ACP), CP_UTF8);
}

}  // namespace platform
