// Looks at the windows of the Wine desktop from inside the prefix, and acts as the taskbar.
//   desktop_probe.exe list <out-file>
//       one JSON object per top-level window, UTF-8, one a line
//   desktop_probe.exe taskbar-close <title>
//       WM_SYSCOMMAND SC_CLOSE to the unowned top-level window with exactly that title, as a
//       taskbar's Close does
//   desktop_probe.exe taskbar-restore <title>
//       the same with SC_RESTORE, as clicking a minimised program's taskbar button does
//   desktop_probe.exe taskbar-button-created <title>
//       the registered message "TaskbarButtonCreated" to that window, as the taskbar sends once
//       it has made the window's button, and again when it starts anew
//   desktop_probe.exe start-minimised <program>
//       starts the program minimised without activation, waits for it and exits with its exit
//       code
//   desktop_probe.exe cover <title> <ms> <file>
//       lays a magenta window over the visible top-level window with exactly that title for that
//       long, or until the file exists, then takes it away again, as another program's would
//   desktop_probe.exe end-session <title>...
//       WM_QUERYENDSESSION, then WM_ENDSESSION, to every top-level window with one of those
//       titles, as the system does at log off; exit code 7 when one of them would not let the
//       session end
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "utf8.h"

namespace {

std::string json_string(const std::wstring& text) {
    std::string out = "\"";
    for (const char c : ToUtf8(text)) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string json_number(std::uint64_t value) { return std::to_string(value); }

std::string json_handle(HWND window) {
    return json_number(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(window)));
}

std::string json_rect(const RECT& rect) {
    return "[" + std::to_string(rect.left) + "," + std::to_string(rect.top) + "," +
           std::to_string(rect.right) + "," + std::to_string(rect.bottom) + "]";
}

std::wstring window_text(HWND window) {
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(
        static_cast<size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

std::wstring class_name(HWND window) {
    wchar_t name[256];
    return std::wstring(name, static_cast<size_t>(GetClassNameW(window, name, 256)));
}

std::uint32_t style_of(HWND window, int index) {
    return static_cast<std::uint32_t>(GetWindowLongPtrW(window, index));
}

BOOL CALLBACK collect(HWND window, LPARAM list) {
    reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
    return TRUE;
}

std::vector<HWND> windows_of(HWND parent) {
    std::vector<HWND> found;
    if (parent)
        EnumChildWindows(parent, collect, reinterpret_cast<LPARAM>(&found));
    else
        EnumWindows(collect, reinterpret_cast<LPARAM>(&found));
    return found;
}

std::string describe_child(HWND child) {
    RECT rect{};
    GetWindowRect(child, &rect);
    const std::wstring kind = class_name(child);
    const std::uint32_t style = style_of(child, GWL_STYLE);
    std::string json = "{\"hwnd\":" + json_handle(child) + ",\"class\":" + json_string(kind) +
                       ",\"text\":" + json_string(window_text(child)) +
                       ",\"id\":" + json_number(static_cast<std::uint32_t>(GetDlgCtrlID(child))) +
                       ",\"visible\":" + (IsWindowVisible(child) ? "true" : "false") +
                       ",\"style\":" + json_number(style) + ",\"rect\":" + json_rect(rect);
    if (lstrcmpiW(kind.c_str(), L"Static") == 0 && (style & SS_TYPEMASK) == SS_ICON) {
        const LRESULT icon = SendMessageW(child, STM_GETICON, 0, 0);
        json += std::string(",\"has_icon\":") + (icon ? "true" : "false");
    }
    return json + "}";
}

std::string describe(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    RECT client{};
    GetClientRect(window, &client);
    POINT top_left{client.left, client.top};
    POINT bottom_right{client.right, client.bottom};
    ClientToScreen(window, &top_left);
    ClientToScreen(window, &bottom_right);
    const RECT client_on_screen{top_left.x, top_left.y, bottom_right.x, bottom_right.y};
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);

    std::string children;
    for (const HWND child : windows_of(window)) {
        children += (children.empty() ? "" : ",") + describe_child(child);
    }
    return "{\"hwnd\":" + json_handle(window) + ",\"title\":" + json_string(window_text(window)) +
           ",\"class\":" + json_string(class_name(window)) +
           ",\"visible\":" + (IsWindowVisible(window) ? "true" : "false") +
           ",\"rect\":" + json_rect(rect) + ",\"client\":" + json_rect(client_on_screen) +
           ",\"style\":" + json_number(style_of(window, GWL_STYLE)) +
           ",\"exstyle\":" + json_number(style_of(window, GWL_EXSTYLE)) +
           ",\"owner\":" + json_handle(GetWindow(window, GW_OWNER)) +
           ",\"pid\":" + json_number(process) + ",\"children\":[" + children + "]}";
}

int list(const wchar_t* out_path) {
    std::string lines;
    for (const HWND window : windows_of(nullptr)) lines += describe(window) + "\n";
    const HANDLE file = CreateFileW(out_path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 3;
    DWORD written = 0;
    const BOOL ok =
        WriteFile(file, lines.data(), static_cast<DWORD>(lines.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == lines.size() ? 0 : 4;
}

// What a taskbar button's menu does: a system command to the unowned top-level window with
// exactly that title.
int taskbar_message(const wchar_t* title, UINT message, WPARAM wParam) {
    for (const HWND window : windows_of(nullptr)) {
        if (GetWindow(window, GW_OWNER) == nullptr && window_text(window) == title) {
            return PostMessageW(window, message, wParam, 0) ? 0 : 5;
        }
    }
    return 6;
}

int taskbar_command(const wchar_t* title, WPARAM command) {
    return taskbar_message(title, WM_SYSCOMMAND, command);
}

// Starts a program as a shortcut set to "Run: Minimized" does, waits for it and returns its
// exit code.
int start_minimised(const wchar_t* program) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOWMINNOACTIVE;
    PROCESS_INFORMATION process{};
    std::wstring command = L"\"" + std::wstring(program) + L"\"";
    if (!CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        return 8;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 9;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

// Covers a window with a magenta pop-up and uncovers it again, so the covered window must draw
// itself anew: after `milliseconds`, or as soon as the file `until_file` exists (the caller has
// seen the cover), whichever comes first.
int cover(const wchar_t* title, const wchar_t* milliseconds, const wchar_t* until_file) {
    HWND target = nullptr;
    for (const HWND window : windows_of(nullptr)) {
        if (IsWindowVisible(window) && window_text(window) == title) target = window;
    }
    if (target == nullptr) return 6;
    RECT rect{};
    GetWindowRect(target, &rect);
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hbrBackground = CreateSolidBrush(RGB(255, 0, 255));
    window_class.lpszClassName = L"DesktopProbeCover";
    if (RegisterClassW(&window_class) == 0) return 7;
    const HWND cover = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE,
                                       window_class.lpszClassName, L"", WS_POPUP, rect.left,
                                       rect.top, rect.right - rect.left, rect.bottom - rect.top,
                                       nullptr, nullptr, window_class.hInstance, nullptr);
    if (cover == nullptr) return 7;
    ShowWindow(cover, SW_SHOWNOACTIVATE);
    UpdateWindow(cover);
    const DWORD until = GetTickCount() + static_cast<DWORD>(_wtoi(milliseconds));
    MSG message;
    while (static_cast<LONG>(until - GetTickCount()) > 0 &&
           GetFileAttributesW(until_file) == INVALID_FILE_ATTRIBUTES) {
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        Sleep(10);
    }
    DestroyWindow(cover);
    return 0;
}

// Tells the windows with the given titles that the session ends, as log off does: each is asked
// first, and told only when all agreed.
int end_session(int count, wchar_t** titles) {
    std::vector<HWND> targets;
    for (const HWND window : windows_of(nullptr)) {
        for (int i = 0; i < count; ++i) {
            if (window_text(window) == titles[i]) targets.push_back(window);
        }
    }
    if (targets.empty()) return 6;
    for (const HWND window : targets) {
        DWORD_PTR agreed = 0;
        if (!SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL,
                                 5000, &agreed) ||
            agreed == FALSE) {
            return 7;
        }
    }
    for (const HWND window : targets) {
        DWORD_PTR ignored = 0;
        SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000,
                            &ignored);
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wstring(argv[1]) == L"list") return list(argv[2]);
    if (argc == 3 && std::wstring(argv[1]) == L"taskbar-close") {
        return taskbar_command(argv[2], SC_CLOSE);
    }
    if (argc == 3 && std::wstring(argv[1]) == L"taskbar-restore") {
        return taskbar_command(argv[2], SC_RESTORE);
    }
    if (argc == 3 && std::wstring(argv[1]) == L"taskbar-button-created") {
        return taskbar_message(argv[2], RegisterWindowMessageW(L"TaskbarButtonCreated"), 0);
    }
    if (argc == 3 && std::wstring(argv[1]) == L"start-minimised") return start_minimised(argv[2]);
    if (argc == 5 && std::wstring(argv[1]) == L"cover") return cover(argv[2], argv[3], argv[4]);
    if (argc >= 3 && std::wstring(argv[1]) == L"end-session")
        return end_session(argc - 2, argv + 2);
    std::fputs(
        "usage: desktop_probe.exe list <out-file> | taskbar-close <title> | "
        "taskbar-restore <title> | taskbar-button-created <title> | "
        "start-minimised <program> | cover <title> <ms> | "
        "end-session <title>...\n",
        stderr);
    return 2;
}
