// The update pass: wait for a main application that was asked to close to end, fetch the
// server's manifest and every stale file, start the verified main application, and make the new
// manifest the installed one.
#pragma once

#include <string>
#include <vector>

#include "platform/ecdsa.h"
#include "updater/contract/version_resource.h"
#include "updater/http/transfers.h"
#include "updater/user_interface.h"

namespace updater {

// The program's message when a file cannot be written or the main application fails its
// signature check.
inline constexpr const char* kDownloadFailedMessage = "檔案下載失敗!";

enum class PassOutcome {
    // The main application was started and the new manifest installed.
    Completed,
    // "檔案下載失敗!" was shown: a file could not be written, or the main application failed its
    // check. Nothing was started or installed.
    Abandoned,
    // The player asked to close: the files fetched completely so far are recorded as installed,
    // every other entry keeps its installed version, and nothing was started.
    Stopped,
    // A newer launcher runs the pass in this one's place: nothing was started or installed here.
    HandedOver,
};

// What a pass needs of the build's settings.
struct PassSettings {
    // The update server, optionally with ":port".
    std::string host;
    // The second argument handed to the main application.
    std::string launchWord;
    // RELEASE_KEYS. With none, any manifest is walked. With keys, a manifest is walked only when
    // updater::CheckRelease accepts it (signed by one of them, not older than the installed
    // one, not expired, every entry named by its digest and given its size); any other is removed
    // unwalked, its transfer reported as failed, and the installed main application is checked and
    // started.
    std::vector<platform::EcdsaPublicKey> releaseKeys;
    // TRANSFER_CONNECTIONS. 0: a new connection for every request and one transfer at a time.
    // 1 to 8: connections kept open across the requests of the pass and up to that many
    // transfers at once.
    int transferConnections = 0;
    // LAUNCHER_VERSION: the launcher's own version, which a launcher the manifest names must be
    // above to be fetched (SELF_UPDATE).
    ProgramVersion launcherVersion;
    // The time limits of the pass's transfers and its pause before a cut one is tried again:
    // those of limits.h, unless a test or a test-only launcher shortens them.
    http::TimeLimits limits;
};

// Runs the pass once. A main application that was asked to close gets 10 seconds to end before
// anything is fetched; the pass goes on without it after that. A local new manifest that cannot
// be opened throws platform::FileError to the caller. The server's manifest is taken only up to
// kManifestSizeLimit bytes: a longer one, and one that cannot be written or read in the data
// directory once opened, is a failed transfer of the manifest, removed, and the installed main
// application is checked and started. A stop requested at any wait ends the pass with
// PassOutcome::Stopped. The walk's progress goes to `ui` as UpdateProgress accounts it.
//
// With `handOver` (SELF_UPDATE), a launcher that the checked manifest names in section
// kLauncherSection, of a version above settings.launcherVersion that was neither given up nor
// refused by this launcher's checks, is fetched before the walk from its content path into the
// data directory's kLauncherFolder (StagedLauncherName), with its digest and size held to, and
// handed over to on trial: once it runs, the pass ends with PassOutcome::HandedOver. A launcher
// that fails its transfer or its check costs one "Message_Connect_Fail" (one that fails its check
// is not fetched again); one that ends before its window stays on trial for the next start; the
// walk goes on after either, as without a launcher. A pass that completes with the manifests
// rotated ends this launcher's own trial, and a stop does not count on it (StagedLaunchers).
PassOutcome RunUpdatePass(const PassSettings& settings, UserInterface& ui,
                          MainApplication& mainApplication, LauncherHandOver* handOver = nullptr);

}  // namespace updater
