// Handing over to a newer launcher of the publisher's, kept in the data directory
// (updater/state/staged_launchers.h), at the start of every run of a build with SELF_UPDATE.
#pragma once

#include <functional>
#include <string>

#include "app/settings.h"
#include "updater/user_interface.h"

namespace shell {

// Checks the launcher at `path` and starts it (updater::LauncherHandOver::StartNewer): at most
// updater::kLongestLauncher bytes, its SHA-256 digest `sha256`, its Authenticode signature valid
// and its signer `trustedPublisher` (the main application's check), and its version resource
// giving `version`, each read through the one handle that stays open for reading only from
// before the checks until it has been started, a piece at a time. It is then watched until it
// shows a window (Running) or ends (Failed); one that shows none within updater::kHandOverLimit
// is ended (Failed). `between` runs between the slices of that wait.
updater::LauncherHandOver::Start StartNewerLauncher(const std::string& path,
                                                    const updater::ProgramVersion& version,
                                                    const std::string& sha256,
                                                    const std::string& trustedPublisher,
                                                    const std::function<void()>& between);

// The hand-over at the start of a run (updater::HandOverToStagedLauncher) with the checks above.
// True once a newer launcher runs with its window shown: this program then ends at once, without
// a window of its own; false when there is none, and this program runs the pass itself.
bool HandOverToNewerLauncher(const Settings& settings, const std::string& dataDirectory);

}  // namespace shell
