// The application object's state shared by the shell's Windows parts, beyond what
// app/win/application.h offers the program.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>

namespace shell {

// The hidden application window: it owns the main form and the taskbar button, and carries the
// application's title. Created on first use.
HWND ApplicationWindow();

// Runs an event handler, sending any failure (a std::exception) that escapes it to the default
// failure box: handlers run inside window procedures, which exceptions must not cross. Only
// failures are shown there, and a handler lets nothing else out (the update's stop, which is no
// failure, ends inside the update pass). A request to close the application that arrives while
// a handler runs (from a message box's loop, say) is carried out once the outermost handler has
// returned, never under it.
void RunHandler(const std::function<void()>& handler);

// Handles a message that asks the application to close or tells it the Windows session ends
// (WM_CLOSE, WM_QUERYENDSESSION, WM_ENDSESSION), for whichever of its windows received it: the
// main form is closed, at once or, while a handler runs, once it has returned. Returns the
// message's result, or no value for any other message.
std::optional<LRESULT> HandleCloseRequest(UINT message, WPARAM wParam);

}  // namespace shell
