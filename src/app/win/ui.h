// What the user sees of the application besides its window: the screen cursor and message
// boxes. Texts the user reads are UTF-8 here and shown with the system's Unicode calls, so they
// read right whatever the system code page is.
#pragma once

#include <string>

namespace shell {

// Sets the cursor of every window of the application for as long as it lives, and shows it at
// once even when the thread then blocks; restores the earlier cursor when it ends.
class ScreenCursor {
  public:
    enum class Shape { Default, Busy };

    explicit ScreenCursor(Shape shape);
    ~ScreenCursor();
    ScreenCursor(const ScreenCursor&) = delete;
    ScreenCursor& operator=(const ScreenCursor&) = delete;

  private:
    Shape previous_;
};

// The program's own error message: caption "Error", the stop icon, one OK button that answers
// Enter and Esc, centred on the screen, modal to the whole application, with the arrow cursor
// while it is open. Returns when the user has answered it.
void ShowErrorMessage(const std::string& text);

// Repaints the application's windows that need it, takes a request to close the application
// (see CloseRequested), takes the taskbar's word that it made the program's button anew, and lets
// the system see that the program still takes its messages, while the thread is otherwise busy.
// Input and other posted messages stay queued until the message loop runs again.
void ProcessMessagesWhileBusy();

}  // namespace shell
