// The update's progress on the program's taskbar button, through the system's taskbar interface
// (Windows 7 on). A system without that interface shows none, and the program works as before.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>

#include "updater/user_interface.h"

namespace shell {

// The taskbar button's progress for as long as it lives, on the application window's button.
// It joins the thread to the system's object model, as an apartment of one thread, and reaches
// the taskbar once the taskbar has made the button (its "TaskbarButtonCreated" message, which
// also comes again when the taskbar starts anew); where that message never comes (under Wine), at
// the first report. The last report is shown again on a new button. One lives at a time.
class TaskbarProgress {
  public:
    TaskbarProgress();
    ~TaskbarProgress();
    TaskbarProgress(const TaskbarProgress&) = delete;
    TaskbarProgress& operator=(const TaskbarProgress&) = delete;

    // Shows `parts` of updater::kProgressWhole in `state`.
    void Show(updater::ProgressState state, std::uint32_t parts);

  private:
    friend bool HandleTaskbarMessage(UINT message);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The registered message "TaskbarButtonCreated"; 0 where the system has none.
UINT TaskbarButtonCreatedMessage();

// True when `message` tells the application window that the taskbar made its button; the live
// TaskbarProgress then reaches the taskbar anew.
bool HandleTaskbarMessage(UINT message);

}  // namespace shell
