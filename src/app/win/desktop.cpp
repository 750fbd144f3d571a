#include "app/win/desktop.h"

#include <windows.h>

namespace shell {

ClosingProgram::ClosingProgram(std::intptr_t process) : process_(process) {}

ClosingProgram::~ClosingProgram() { CloseHandle(reinterpret_cast<HANDLE>(process_)); }

bool ClosingProgram::WaitForEnd(unsigned waitMs) const {
    return WaitForSingleObject(reinterpret_cast<HANDLE>(process_), waitMs) == WAIT_OBJECT_0;
}

std::unique_ptr<ClosingProgram> CloseTopLevelWindow(const std::string& caption,
                                                    unsigned timeoutMs) {
    const HWND window = FindWindowA(nullptr, caption.c_str());
    if (window == nullptr) return nullptr;
    // The process is opened before the request, while it surely still exists.
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId);
    std::unique_ptr<ClosingProgram> closing;
    if (process != nullptr)
        closing = std::make_unique<ClosingProgram>(reinterpret_cast<std::intptr_t>(process));
    // Waits for the window to handle the request, but a hung window does not hold us longer.
    DWORD_PTR ignored = 0;
    SendMessageTimeoutA(window, WM_CLOSE, 0, 0, SMTO_NORMAL | SMTO_ABORTIFHUNG, timeoutMs,
                        &ignored);
    return closing;
}

}  // namespace shell
