#include "app/win/application.h"

#include "app/application_text.h"
#include "app/win/application_window.h"
#include "app/win/taskbar.h"
#include "platform/win/text.h"

namespace shell {
namespace {

constexpr wchar_t kApplicationClass[] = L"CalvenorApplication";

Form* g_mainForm = nullptr;
int g_handlersRunning = 0;
bool g_closeRequested = false;
bool g_mainFormShowPending = false;

// True when whoever started the program asked for it to start minimised.
bool StartedMinimised() {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    GetStartupInfoW(&startup);
    if ((startup.dwFlags & STARTF_USESHOWWINDOW) == 0) return false;
    return startup.wShowWindow == SW_SHOWMINNOACTIVE || startup.wShowWindow == SW_SHOWMINIMIZED ||
           startup.wShowWindow == SW_MINIMIZE;
}

void CloseMainForm() {
    if (g_mainForm != nullptr) g_mainForm->Close();
}

std::string ProgramFileName() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    const std::string full(path);
    return full.substr(full.find_last_of("\\/") + 1);
}

// Close on the taskbar button's menu reaches this window as a close request; it closes the
// main form, which ends the program. A program started minimised shows its main form when the
// user restores it from the taskbar.
LRESULT CALLBACK ApplicationProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The taskbar made this window's button: the update's progress can show on it.
    if (HandleTaskbarMessage(message)) return 0;
    if (message == WM_SYSCOMMAND && (wParam & 0xFFF0) == SC_RESTORE && g_mainFormShowPending) {
        const LRESULT result = DefWindowProcW(window, message, wParam, lParam);
        g_mainFormShowPending = false;
        if (g_mainForm != nullptr) g_mainForm->Show();
        return result;
    }
    // Close on the taskbar button's menu is taken here rather than left to the default handling,
    // which ignores it while a message box has the application's windows disabled.
    if (message == WM_SYSCOMMAND && (wParam & 0xFFF0) == SC_CLOSE) {
        return *HandleCloseRequest(WM_CLOSE, 0);
    }
    if (const auto result = HandleCloseRequest(message, wParam)) return *result;
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

HWND ApplicationWindow() {
    static const HWND window = [] {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = ApplicationProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.hIcon = LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(1));
        windowClass.lpszClassName = kApplicationClass;
        RegisterClassW(&windowClass);
        // Visible but of no size: it shows only as the taskbar button, titled after the
        // program's file name.
        const std::wstring title =
            platform::Utf8ToWide(platform::AnsiToUtf8(ApplicationTitle(ProgramFileName())));
        const HWND created =
            CreateWindowExW(0, kApplicationClass, title.c_str(),
                            WS_POPUP | WS_CAPTION | WS_CLIPSIBLINGS | WS_SYSMENU | WS_MINIMIZEBOX,
                            GetSystemMetrics(SM_CXSCREEN) / 2, GetSystemMetrics(SM_CYSCREEN) / 2, 0,
                            0, nullptr, nullptr, windowClass.hInstance, nullptr);
        ShowWindow(created, SW_SHOWNORMAL);
        return created;
    }();
    return window;
}

void ShowFailure(const std::string& message) {
    const HWND owner = ApplicationWindow();
    wchar_t title[256] = {};
    GetWindowTextW(owner, title, 256);
    MessageBoxW(owner, platform::Utf8ToWide(FailureBoxText(message)).c_str(), title,
                MB_OK | MB_ICONSTOP);
}

std::optional<LRESULT> HandleCloseRequest(UINT message, WPARAM wParam) {
    const bool closing = message == WM_CLOSE || message == WM_QUERYENDSESSION ||
                         (message == WM_ENDSESSION && wParam != FALSE);
    if (!closing) {
        if (message == WM_ENDSESSION) return 0;
        return std::nullopt;
    }
    if (g_handlersRunning > 0) {
        g_closeRequested = true;
    } else {
        CloseMainForm();
    }
    // The session may end: nothing here holds it up.
    return message == WM_QUERYENDSESSION ? TRUE : 0;
}

bool CloseRequested() { return g_closeRequested; }

void RunHandler(const std::function<void()>& handler) {
    ++g_handlersRunning;
    try {
        handler();
    } catch (const std::exception& failure) {
        ShowFailure(failure.what());
    }
    if (--g_handlersRunning == 0 && g_closeRequested) {
        g_closeRequested = false;
        CloseMainForm();
    }
}

void RunApplication(Form& mainForm) {
    g_mainForm = &mainForm;
    if (StartedMinimised()) {
        // Only the taskbar button shows; the main form and its show event wait for a restore.
        g_mainFormShowPending = true;
        ShowWindow(ApplicationWindow(), SW_SHOWMINNOACTIVE);
    } else {
        mainForm.Show();
    }
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    g_mainForm = nullptr;
}

}  // namespace shell
