// The application object's state shared by the Windows parts of the platform layer; its
// portable side is platform/application.h.
#pragma once

#include <windows.h>

#include <functional>

namespace platform {

// The hidden application window: it owns the main form and the taskbar button, and carries the
// application's title. Created on first use.
HWND ApplicationWindow();

// Runs an event handler, sending any failure that escapes it to the default failure box:
// handlers run inside window procedures, which exceptions must not cross. A request to close the
// application that arrives while a handler runs (from a message box's loop, say) is carried out
// once the outermost handler has returned, never under it.
void RunHandler(const std::function<void()>& handler);

}  // namespace platform
