/*
 * Lead-byte tests follow the system's ANSI code page; conversion goes to AnsiToUtf8.
 */
#include "platform/code_page.h"

#include <windows.h>

#include "platform/win/text.h"

namespace platform {

bool IsLeadByte(unsigned char byte) { return IsDBCSLeadByte(byte) != FALSE; }

std::string SystemTextToUtf8(const std::string& text) { return AnsiToUtf8(text); }

}  // namespace platform
