// Texts the application object derives on its own: its title and the text of its default
// failure box.
#pragma once

#include <string>

namespace shell {

// The application's title from the program's file name: the name up to its first full stop,
// every letter after the first in lower case ("Calvenor_System.exe" gives "Calvenor_system").
std::string ApplicationTitle(const std::string& fileName);

// The text of the default failure box for a failure's message (UTF-8): a full stop is added
// when the last character sorts after "." (a letter, a digit, a colon, "/" or any non-ASCII
// character), so a sentence without its stop gets one and one ending in ")" or "." does not.
std::string FailureBoxText(const std::string& message);

}  // namespace shell
