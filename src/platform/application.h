// The application object: the message loop of the program and its default failure box.
// Implemented for Windows only (platform/win/application.cpp).
#pragma once

#include <string>

#include "platform/form.h"

namespace platform {

// Shows `mainForm` and runs the message loop until the main form is closed, either by the
// program or by Close on the taskbar button's menu.
void RunApplication(Form& mainForm);

// The default failure box: the failure's message (UTF-8) in a stop-icon box titled with the
// application's title. Returns when the user has answered it.
void ShowFailure(const std::string& message);

}  // namespace platform
