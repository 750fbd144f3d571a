// A stand-in for the main application Calvenor.exe: a window captioned "Quillmere" that records
// the command line it was given (the text after the program name, exactly) as the UTF-8 line
// "args <command line>", to the file named by CALVENOR_STAND_IN_RECORD or else to
// stand-in-record.txt beside itself. It closes on WM_CLOSE, or at once after recording when
// CALVENOR_STAND_IN_EXIT is "1". With CALVENOR_STAND_IN_LINGER_MS it takes that long to end after
// its window has gone, as many games do, and records "ended" just before it ends.
#include <windows.h>

#include <string>

#include "utf8.h"

namespace {

std::wstring Environment(const wchar_t* name) {
    wchar_t value[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableW(name, value, MAX_PATH);
    return length > 0 && length < MAX_PATH ? value : L"";
}

std::wstring RecordPath() {
    std::wstring path = Environment(L"CALVENOR_STAND_IN_RECORD");
    if (!path.empty()) return path;
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    path = self;
    return path.substr(0, path.find_last_of(L'\\') + 1) + L"stand-in-record.txt";
}

void Record(const std::string& line) {
    const HANDLE file =
        CreateFileW(RecordPath().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR commandLine, int show) {
    Record("args " + ToUtf8(commandLine) + "\n");
    if (Environment(L"CALVENOR_STAND_IN_EXIT") == L"1") return 0;
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windowClass.lpszClassName = L"CalvenorStandIn";
    RegisterClassW(&windowClass);
    const HWND window =
        CreateWindowExW(0, windowClass.lpszClassName, L"Quillmere", WS_OVERLAPPEDWINDOW, 40, 40,
                        320, 200, nullptr, nullptr, instance, nullptr);
    ShowWindow(window, show);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    const std::wstring linger = Environment(L"CALVENOR_STAND_IN_LINGER_MS");
    if (!linger.empty()) {
        Sleep(static_cast<DWORD>(std::stoul(linger)));
        Record("ended\n");
    }
    return 0;
}
