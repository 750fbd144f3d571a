#include "platform/code_page.h"

namespace platform {

// Linux has no system code page of this kind; the launcher's users run Traditional Chinese
// Windows, so 8-bit text here follows code page 950 (Big5), whose lead bytes are 0x81 to 0xFE.
bool IsLeadByte(unsigned char byte) { return byte >= 0x81 && byte <= 0xFE; }

// Messages of the native build show 8-bit text as it is.
std::string SystemTextToUtf8(const std::string& text) { return text; }

}  // namespace platform
