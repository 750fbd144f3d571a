// What the update needs from the program's user interface and from the system around it. The
// launcher's window provides it; tests provide a recording double.
#pragma once

#include <string>

namespace updater {

class UserInterface {
  public:
    // Sets or clears the busy cursor of every window of the program.
    virtual void SetBusy(bool busy) = 0;
    // Shows one of the program's own error messages and returns when the user has answered it.
    virtual void ShowError(const std::string& text) = 0;
    // Lets the window repaint while the thread waits on the network. Never runs the update
    // again and never closes the window under the running update.
    virtual void KeepResponsive() = 0;
    // Checks the code signature of the main application at `path` and starts it with
    // `arguments`, the very file that was checked. False when the check fails; a failure of
    // the start itself is not looked at.
    virtual bool StartVerified(const std::string& path, const std::string& arguments) = 0;

  protected:
    ~UserInterface() = default;
};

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
