// Other programs' windows on the desktop. Implemented for Windows only (platform/win/desktop.cpp).
#pragma once

#include <string>

namespace platform {

// Sends a close request to the first top-level window whose caption is exactly `caption`, and
// waits until it has handled it, for at most `timeoutMs` milliseconds.
void CloseTopLevelWindow(const std::string& caption, unsigned timeoutMs);

}  // namespace platform
