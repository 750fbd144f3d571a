// The progress window: a banner, the label "檔案更新中,請稍候..." and a one-shot timer that
// starts the update pass once the window is shown.
#pragma once

#include <cstdint>
#include <optional>

#include "app/settings.h"
#include "app/win/desktop.h"
#include "app/win/form.h"
#include "app/win/taskbar.h"
#include "app/win/ui.h"
#include "updater/user_interface.h"

class TfmCalvenor_System final : public shell::FormEvents,
                                 public updater::UserInterface,
                                 public updater::MainApplication,
                                 public updater::LauncherHandOver {
  public:
    explicit TfmCalvenor_System(Settings settings);

    // Shows the window and runs the program until the window is closed.
    void Run();

    // Closes a running main application and arms the timer; runs before the window shows.
    void FormShow() override;
    // The update pass; the window closes when it completes or is stopped by a close request,
    // and stays open when it is abandoned.
    void tFormShowTimer();

  private:
    void SetBusy(bool busy) override;
    void ShowError(const std::string& text) override;
    void KeepResponsive() override;
    bool StopRequested() override;
    // On the taskbar button: the window's own look never changes.
    void ShowProgress(updater::ProgressState state, std::uint32_t parts) override;
    // The main application that FormShow closed, watched until it has ended.
    bool WaitForEnd(int waitMs) override;
    bool StartVerified(const std::string& path, const std::string& arguments) override;
    // A newer launcher fetched by the pass (SELF_UPDATE); the window repaints while it starts.
    Start StartNewer(const std::string& path, const updater::ProgramVersion& version,
                     const std::string& sha256) override;

    const Settings settings_;
    std::optional<shell::ScreenCursor> busyCursor_;
    std::optional<shell::ClosingProgram> closedMainApplication_;
    shell::TaskbarProgress taskbar_;
    shell::Timer tFormShow;
    const shell::PictureDesign Image1;
    const shell::LabelDesign Label1;
    shell::Form form_;
};
