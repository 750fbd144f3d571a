#include "app/ufmCalvenor_System.h"

#include "app/res/resource.h"
#include "app/win/application.h"
#include "app/win/desktop.h"
#include "app/win/hand_over.h"
#include "app/win/program.h"
#include "app/win/ui.h"
#include "updater/http/transfers.h"
#include "updater/limits.h"
#include "updater/pass/update_pass.h"

namespace {

const shell::FormDesign kDesign{
    "TfmCalvenor_System", "Ostrelin", 187, 100, 0xD1D1D1, "標楷體", 16, true,
};

}  // namespace

// Members are built in declaration order: form_ comes last because its constructor reads Image1
// and Label1.
TfmCalvenor_System::TfmCalvenor_System(Settings settings)
    : settings_(std::move(settings)),
      tFormShow(50, [this] { tFormShowTimer(); }),
      Image1{{0, 0, 185, 77}, IDB_BANNER},
      Label1{{12, 80, 172, 16}, "檔案更新中,請稍候..."},
      form_(kDesign, Image1, Label1, *this) {}

void TfmCalvenor_System::Run() { shell::RunApplication(form_); }

void TfmCalvenor_System::FormShow() {
    closedMainApplication_ = shell::CloseTopLevelWindow(
        "Quillmere", static_cast<unsigned>(updater::kCloseRequestTimeout.count()));
    // The pass waits for the message loop because this handler runs before the window is visible.
    tFormShow.SetEnabled(true);
}

void TfmCalvenor_System::tFormShowTimer() {
    tFormShow.SetEnabled(false);
    updater::http::TimeLimits limits;
    limits.stallTimeoutMs = settings_.stallTimeoutMs;
    // The floor's window is twice the stall limit (kSlowWindow), so that a test build of a
    // shorter stall limit keeps the same proportion.
    limits.slowWindowMs = 2 * settings_.stallTimeoutMs;
    const updater::PassOutcome outcome =
        updater::RunUpdatePass({settings_.updateHost, settings_.launchWord, settings_.releaseKeys,
                                settings_.transferConnections, settings_.launcherVersion, limits},
                               *this, *this, settings_.selfUpdate ? this : nullptr);
    if (outcome != updater::PassOutcome::Abandoned) form_.Close();
}

void TfmCalvenor_System::SetBusy(bool busy) {
    if (busy) {
        busyCursor_.emplace(shell::ScreenCursor::Shape::Busy);
    } else {
        busyCursor_.reset();
    }
}

void TfmCalvenor_System::ShowError(const std::string& text) { shell::ShowErrorMessage(text); }

void TfmCalvenor_System::KeepResponsive() { shell::ProcessMessagesWhileBusy(); }

bool TfmCalvenor_System::StopRequested() { return shell::CloseRequested(); }

void TfmCalvenor_System::ShowProgress(updater::ProgressState state, std::uint32_t parts) {
    taskbar_.Show(state, parts);
}

bool TfmCalvenor_System::WaitForEnd(int waitMs) {
    // With no program to wait for, the answer is true at once; after the end is seen, the reset
    // makes later calls behave the same.
    if (closedMainApplication_ &&
        !closedMainApplication_->WaitForEnd(static_cast<unsigned>(waitMs))) {
        return false;
    }
    closedMainApplication_.reset();
    return true;
}

updater::LauncherHandOver::Start TfmCalvenor_System::StartNewer(
    const std::string& path, const updater::ProgramVersion& version, const std::string& sha256) {
    return shell::StartNewerLauncher(path, version, sha256, settings_.trustedPublisher,
                                     [this] { KeepResponsive(); });
}

bool TfmCalvenor_System::StartVerified(const std::string& path, const std::string& arguments) {
    return shell::StartVerifiedProgram(path, arguments, settings_.trustedPublisher, form_);
}
