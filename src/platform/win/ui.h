// The screen cursor's state shared by the Windows parts of the platform layer; its portable
// side is platform/ui.h.
#pragma once

#include <windows.h>

namespace platform {

// The cursor that every window of the application shows; nullptr for each window's own.
HCURSOR ScreenCursorHandle();

}  // namespace platform
