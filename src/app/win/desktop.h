// Other programs' windows on the desktop.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/scoped_handle.h"

namespace shell {

// The process of a program whose window was asked to close, watched until it ends.
class ClosingProgram {
  public:
    explicit ClosingProgram(platform::ScopedProcess process) : process_(std::move(process)) {}

    // True once the process has ended; waits for that at most `waitMs` milliseconds.
    bool WaitForEnd(unsigned waitMs) const;

  private:
    platform::ScopedProcess process_;
};

// Sends a close request to the first top-level window whose caption is exactly `caption`, and
// waits until it has handled it, for at most `timeoutMs` milliseconds. Returns the process that
// owned the window, or none when there was no such window (or its process cannot be watched).
std::optional<ClosingProgram> CloseTopLevelWindow(const std::string& caption, unsigned timeoutMs);

}  // namespace shell
