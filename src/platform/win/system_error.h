// The system's texts for its error codes.
#pragma once

#include <windows.h>

#include <string>

namespace platform {

// The system's text (UTF-8) for an error code, from GetLastError() or Winsock alike, without the
// line break and full stop at its end, in `language` (the user's when 0); empty when the system
// has no text for it.
std::string SystemErrorText(DWORD error, LANGID language = 0);

}  // namespace platform
