// The update pass: fetch the server's manifest and every stale file, start the verified main
// application, and make the new manifest the installed one.
#pragma once

#include <string>

#include "updater/user_interface.h"

namespace updater {

// The program's message when a file cannot be written or the main application fails its
// signature check.
inline constexpr const char* kDownloadFailedMessage = "檔案下載失敗!";

// Runs the pass once. True when it completed and the launcher's work is done; false when it
// was abandoned with "檔案下載失敗!" (a file could not be written, or the main application
// failed its check). A local "VersionInfo.ini" that cannot be opened throws
// platform::FileError to the caller.
bool RunUpdatePass(const std::string& host, const std::string& launchWord, UserInterface& ui);

}  // namespace updater
