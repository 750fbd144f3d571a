// Starting the main application, only when its code signature holds.
#pragma once

#include <string>

#include "app/win/form.h"

namespace shell {

// Checks that the executable at `path` carries a valid Authenticode signature that the system
// trusts and whose signer matches `trustedPublisher` (SignerMatches), then starts it through
// the shell's "open" verb with `arguments`, `owner` as owner window, no working folder, shown
// normally. The file stays open for reading only (no writing or deleting by anyone) from before
// the check until it has been started, so the bytes checked are the bytes started. Returns
// false, and starts nothing, when the file is missing or fails the check; the shell's own
// result is not looked at.
bool StartVerifiedProgram(const std::string& path, const std::string& arguments,
                          const std::string& trustedPublisher, const Form& owner);

}  // namespace shell
