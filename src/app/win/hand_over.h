// Handing over to a newer launcher of the publisher's, kept in the data directory
// (updater/staged_launchers.h), at the start of every run of a build with SELF_UPDATE.
#pragma once

#include <functional>
#include <string>

#include "app/settings.h"
#include "updater/user_interface.h"

namespace shell {

// Checks the launcher at `path` and starts it (updater::LauncherHandOver::StartNewer): its
// Authenticode signature valid and its signer `trustedPublisher` (the main application's check),
// and its version resource giving `version`. The file stays open for reading only from before the
// check until it has been started. It is then watched until it shows a window (Running) or ends
// (Failed); one that shows none within updater::kHandOverLimit is ended (Failed). `between` runs
// between the slices of that wait.
updater::LauncherHandOver::Start StartNewerLauncher(const std::string& path,
                                                    const updater::ProgramVersion& version,
                                                    const std::string& trustedPublisher,
                                                    const std::function<void()>& between);

// Tries the newer launchers in the data directory `dataDirectory`, highest version first, and
// hands over to the first that passes its check: its Authenticode signature valid and its signer
// `settings.trustedPublisher` (the main application's check), and its version resource giving the
// version its file's name says. A copy that fails the check is removed. One that passes is
// started (without arguments, in this program's environment) and watched: when it ends before it
// has shown a window, or shows none within updater::kHandOverLimit (it is then ended), it is
// refused for good (removed, and never fetched or started again) and the next is tried. Returns
// true once a newer launcher runs with its window shown: this program then ends at once, without
// a window of its own; false when there is none, and this program runs the pass itself.
bool HandOverToNewerLauncher(const Settings& settings, const std::string& dataDirectory);

}  // namespace shell
