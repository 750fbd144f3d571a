// Small helpers for the ASCII text of HTTP: header names and values, status lines, addresses.
#pragma once

#include <string>

#include "text/decimal.h"

namespace updater::http {

using decimal::IsDigits;

// True when `text` holds a byte below 0x20 or the byte 0x7F: such a byte in a request could end
// a line early or start a header of its own.
bool HasControlByte(const std::string& text);

// True when `text` begins with `lowerPrefix` (given in lower case), in any letter case.
bool StartsWithNoCase(const std::string& text, const std::string& lowerPrefix);
// Without the blanks (spaces and tabs) at either end.
std::string Trim(const std::string& text);

}  // namespace updater::http
