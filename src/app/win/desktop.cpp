#include "app/win/desktop.h"

#include <windows.h>

#include "platform/win/handles.h"

namespace shell {

bool ClosingProgram::WaitForEnd(unsigned waitMs) const {
    return WaitForSingleObject(platform::AsHandle(process_.get()), waitMs) == WAIT_OBJECT_0;
}

std::optional<ClosingProgram> CloseTopLevelWindow(const std::string& caption, unsigned timeoutMs) {
    const HWND window = FindWindowA(nullptr, caption.c_str());
    if (window == nullptr) return std::nullopt;
    // The process is opened before the request, while it surely still exists.
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    platform::ScopedProcess process(
        reinterpret_cast<std::intptr_t>(OpenProcess(SYNCHRONIZE, FALSE, processId)));
    // Waits for the window to handle the request, but a hung window does not hold us longer.
    DWORD_PTR ignored = 0;
    SendMessageTimeoutA(window, WM_CLOSE, 0, 0, SMTO_NORMAL | SMTO_ABORTIFHUNG, timeoutMs,
                        &ignored);
    if (!process) return std::nullopt;
    return ClosingProgram(std::move(process));
}

}  // namespace shell
