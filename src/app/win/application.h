// The application object: the message loop of the program and its default failure box.
#pragma once

#include <string>

#include "app/win/form.h"

namespace shell {

// Shows `mainForm` and runs the message loop until the main form is closed, either by the
// program or by Close on the taskbar button's menu.
void RunApplication(Form& mainForm);

// The default failure box: the failure's message (UTF-8) in a stop-icon box titled with the
// application's title. Returns when the user has answered it.
void ShowFailure(const std::string& message);

// True once the application was asked to close (Close on the taskbar button's menu, a close
// request from another program, the end of the Windows session) while an event handler ran: the
// handler should finish soon; the main form closes when it returns.
bool CloseRequested();

}  // namespace shell
