// The launcher's check of an executable's Authenticode signature, for a file it holds open.
#pragma once

#include <windows.h>

#include <string>

#include "platform/signature.h"

namespace platform {

// The signer of the executable open as `file` (at `path`), when WinVerifyTrust with the
// Authenticode policy finds its signature valid and trusted; revocation is not checked. Throws
// SignatureError with the reason. The verification's state is released before it returns.
Signer VerifiedSigner(const std::wstring& path, HANDLE file);

}  // namespace platform
