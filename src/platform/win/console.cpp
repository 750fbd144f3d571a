/*
 * Gives the program its arguments as UTF-8 and sends UTF-8 text to standard output or standard
 * error. A console gets the text as UTF-16; a file or pipe gets the bytes unchanged.
 */
#include "platform/console.h"

#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include "platform/win/handles.h"
#include "platform/win/text.h"

namespace platform {
namespace {

void Write(DWORD stream, const std::string& text) {
    const HANDLE handle = GetStdHandle(stream);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    DWORD written = 0;
    // Succeeds only for a console, which is how a redirected stream is told apart.
    if (GetConsoleMode(handle, &mode)) {
        const std::wstring wide = Utf8ToWide(text);
        WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    } else {
        WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
}

}  // namespace

std::vector<std::string> ProgramArguments(int, char**) {
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    const ScopedLocalMemory owned(arguments);
    if (arguments == nullptr) return {};
    std::vector<std::string> result;
    // Entry 0 is the program's own name, so the arguments start at 1.
    for (int i = 1; i < count; ++i) result.push_back(FromWide(arguments[i], CP_UTF8));
    return result;
}

void WriteOutput(const std::string& text) { Write(STD_OUTPUT_HANDLE, text); }

void WriteError(const std::string& text) { Write(STD_ERROR_HANDLE, text); }

}  // namespace platform
