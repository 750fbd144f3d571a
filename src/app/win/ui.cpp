#include "app/win/ui.h"

#include "app/win/screen_cursor.h"
#include "app/win/taskbar.h"
#include "platform/win/text.h"

namespace shell {
namespace {

ScreenCursor::Shape g_shape = ScreenCursor::Shape::Default;

void Apply(ScreenCursor::Shape shape) {
    g_shape = shape;
    // Shown at once, not only at the next mouse move, so it shows while the thread blocks.
    SetCursor(LoadCursorW(nullptr, shape == ScreenCursor::Shape::Busy ? IDC_WAIT : IDC_ARROW));
}

}  // namespace

HCURSOR ScreenCursorHandle() {
    return g_shape == ScreenCursor::Shape::Busy ? LoadCursorW(nullptr, IDC_WAIT) : nullptr;
}

ScreenCursor::ScreenCursor(Shape shape) : previous_(g_shape) { Apply(shape); }

ScreenCursor::~ScreenCursor() { Apply(previous_); }

void ShowErrorMessage(const std::string& text) {
    const ScreenCursor arrow(ScreenCursor::Shape::Default);
    // No owner and task-modal: centred on the screen, and every window of the application is
    // disabled until it is answered. A single OK answers both Enter and Esc.
    MessageBoxW(nullptr, platform::Utf8ToWide(text).c_str(), L"Error",
                MB_OK | MB_ICONSTOP | MB_TASKMODAL);
}

void ProcessMessagesWhileBusy() {
    MSG message;
    // Peeking lets the system see a responsive program and delivers messages sent from other
    // threads, such as the end of the session; painting keeps the window drawn; a posted close
    // request (WM_PAINT and WM_CLOSE are neighbours) and Close on the taskbar button's menu are
    // taken so that the running update can stop.
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
    while (PeekMessageW(&message, nullptr, WM_PAINT, WM_CLOSE, PM_REMOVE)) {
        DispatchMessageW(&message);
    }
    // A taskbar that made the program's button anew (it was restarted, say) gets the update's
    // progress while the update runs, whether it sent its word or posted it.
    const UINT buttonCreated = TaskbarButtonCreatedMessage();
    while (buttonCreated != 0 &&
           PeekMessageW(&message, nullptr, buttonCreated, buttonCreated, PM_REMOVE)) {
        DispatchMessageW(&message);
    }
    while (PeekMessageW(&message, nullptr, WM_SYSCOMMAND, WM_SYSCOMMAND, PM_NOREMOVE) &&
           (message.wParam & 0xFFF0) == SC_CLOSE) {
        PeekMessageW(&message, nullptr, WM_SYSCOMMAND, WM_SYSCOMMAND, PM_REMOVE);
        DispatchMessageW(&message);
    }
}

}  // namespace shell
