/*
 * Has FormatMessageW allocate the system's message, then trims it and converts it to UTF-8.
 */
#include "platform/win/system_error.h"

#include "platform/win/handles.h"
#include "platform/win/text.h"

namespace platform {

std::string SystemErrorText(DWORD error, LANGID language) {
    wchar_t* text = nullptr;
    // ALLOCATE_BUFFER makes the call store a new buffer's address in `text`, hence the cast; on
    // failure it stays null.
    FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, language, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    const ScopedLocalMemory owned(text);
    std::wstring reason = text != nullptr ? text : L"";
    while (!reason.empty() && (reason.back() <= L' ' || reason.back() == L'.')) reason.pop_back();
    return FromWide(reason, CP_UTF8);
}

}  // namespace platform
