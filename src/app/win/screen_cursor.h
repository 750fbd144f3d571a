// The screen cursor's state shared by the shell's Windows parts; the cursor itself is set
// through ScreenCursor (app/win/ui.h).
#pragma once

#include <windows.h>

namespace shell {

// The cursor that every window of the application shows; nullptr for each window's own.
HCURSOR ScreenCursorHandle();

}  // namespace shell
