// A stand-in for another program's top-level window, with the caption it is given:
// captioned_window.exe <caption> <record-file>. The window tests start it as a running main
// application ("Quillmere") and as windows whose captions only come close to that one.
// Appends "started <caption>" to the record file once its window exists and "closed <caption>"
// when the window receives WM_CLOSE; then it destroys the window and exits 0.
#include <windows.h>

#include <string>

#include "utf8.h"

namespace {

std::wstring caption;
std::wstring record_path;

// One WriteFile per line on a handle opened for appending only, so that several instances
// recording into the same file never interleave within a line.
bool record(const wchar_t* event) {
    const HANDLE file = CreateFileW(record_path.c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const std::string line = ToUtf8(std::wstring(event) + L" " + caption) + "\n";
    DWORD written = 0;
    const BOOL ok =
        WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == line.size();
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_CLOSE:
            record(L"closed");
            DestroyWindow(window);
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    if (__argc != 3) {
        MessageBoxW(nullptr, L"usage: captioned_window.exe <caption> <record-file>",
                    L"captioned_window", MB_ICONERROR);
        return 2;
    }
    caption = __wargv[1];
    record_path = __wargv[2];

    WNDCLASSW window_class{};
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = instance;
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = L"CaptionedTestWindow";
    if (!RegisterClassW(&window_class)) return 3;
    const HWND window =
        CreateWindowExW(0, window_class.lpszClassName, caption.c_str(), WS_OVERLAPPEDWINDOW, 10, 10,
                        200, 80, nullptr, nullptr, instance, nullptr);
    if (!window) return 4;
    ShowWindow(window, SW_SHOWNOACTIVATE);
    if (!record(L"started")) return 5;

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
