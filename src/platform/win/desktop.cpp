#include "platform/desktop.h"

#include <windows.h>

namespace platform {

void CloseTopLevelWindow(const std::string& caption, unsigned timeoutMs) {
    const HWND window = FindWindowA(nullptr, caption.c_str());
    if (window == nullptr) return;
    // Waits for the window to handle the request, but a hung window does not hold us longer.
    DWORD_PTR ignored = 0;
    SendMessageTimeoutA(window, WM_CLOSE, 0, 0, SMTO_NORMAL | SMTO_ABORTIFHUNG, timeoutMs,
                        &ignored);
}

}  // namespace platform
