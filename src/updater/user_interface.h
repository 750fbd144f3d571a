// What the update needs from the program's user interface and from the system around it. The
// launcher's window provides it; tests provide a recording double.
#pragma once

#include <cstdint>
#include <string>

#include "platform/wait.h"
#include "updater/contract/version_resource.h"

namespace updater {

// How the update's progress shows beside its value: not at all (before the walk), moving, held by
// a stop, or marked failed while a failure box is open and after a pass that was abandoned.
enum class ProgressState { None, Normal, Paused, Error };

// A progress value is this many parts of the whole.
inline constexpr std::uint32_t kProgressWhole = 10000;

class UserInterface {
  public:
    // Sets or clears the busy cursor of every window of the program.
    virtual void SetBusy(bool busy) = 0;
    // Shows one of the program's own error messages and returns when the user has answered it.
    virtual void ShowError(const std::string& text) = 0;
    // Lets the window repaint, and take a request to close, while the thread waits on the
    // network. Never runs the update again and never closes the window under the running update.
    virtual void KeepResponsive() = 0;
    // True once the player has asked the program to close, or the Windows session is ending:
    // the update stops at its next safe point.
    virtual bool StopRequested() = 0;
    // Shows how far the update has come, `parts` of kProgressWhole, in `state`, outside the
    // window (whose look never changes). Called only when one of the two changed.
    virtual void ShowProgress(ProgressState state, std::uint32_t parts) = 0;

  protected:
    ~UserInterface() = default;
};

// The main application: the running copy that was asked to close before the update, and the
// one started when the update is done.
class MainApplication {
  public:
    // Waits at most `waitMs` milliseconds for the copy that was asked to close to end. True once
    // it has ended, or when none was running.
    virtual bool WaitForEnd(int waitMs) = 0;
    // Checks the code signature of the main application at `path` and starts it with
    // `arguments`, the very file that was checked. False when the check fails; a failure of
    // the start itself is not looked at.
    virtual bool StartVerified(const std::string& path, const std::string& arguments) = 0;

  protected:
    ~MainApplication() = default;
};

// A newer launcher of the publisher's, started in this launcher's place (SELF_UPDATE).
class LauncherHandOver {
  public:
    enum class Start {
        // It failed its check (size, digest, signature, signer, version): nothing was started.
        Refused,
        // It was started but ended before it showed its window, or showed none in time.
        Failed,
        // It runs with its window shown: this launcher ends without starting anything.
        Running,
    };
    // Checks the launcher at `path`: at most kLongestLauncher bytes, the SHA-256 digest `sha256`
    // (64 lowercase hexadecimal digits), a valid Authenticode signature of the trusted publisher,
    // and a version resource that gives `version`. Then starts it, the very file that was
    // checked, and watches it until it shows its window or ends.
    virtual Start StartNewer(const std::string& path, const ProgramVersion& version,
                             const std::string& sha256) = 0;

  protected:
    ~LauncherHandOver() = default;
};

// Unwinds the update when a stop was requested. A stop is not a failure, so this is no
// std::exception: no catch of failures takes it, and no failure box can show it. The update pass
// catches it, and nothing outside the pass throws it.
class UpdateStopped {};

// Throws UpdateStopped when a stop was requested.
inline void StopIfRequested(UserInterface& ui) {
    if (ui.StopRequested()) throw UpdateStopped();
}

// What the update does whenever it waits: lets the window repaint and take a close request, and
// stops when one came.
inline void KeepResponsiveOrStop(UserInterface& ui) {
    ui.KeepResponsive();
    StopIfRequested(ui);
}

// Every wait of the update but the network's (which takes KeepResponsiveOrStop as its idle
// step): in slices until `deadline` for what `waitSlice` waits for (platform::WaitInSlices),
// with KeepResponsiveOrStop between the slices. Returns the answer that ended the wait, or an
// empty one at the deadline; throws UpdateStopped on a stop.
template <typename WaitSlice>
auto WaitResponsively(UserInterface& ui, platform::WaitClock::time_point deadline,
                      WaitSlice waitSlice) {
    return platform::WaitInSlices(deadline, waitSlice, [&ui] { KeepResponsiveOrStop(ui); });
}

// The busy cursor for as long as it lives.
class BusyCursor {
  public:
    explicit BusyCursor(UserInterface& ui) : ui_(ui) { ui_.SetBusy(true); }
    ~BusyCursor() { ui_.SetBusy(false); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;

  private:
    UserInterface& ui_;
};

}  // namespace updater
