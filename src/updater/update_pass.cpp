#include "updater/update_pass.h"

#include <chrono>
#include <exception>
#include <vector>

#include "updater/download.h"
#include "updater/entry_name.h"
#include "updater/manifest.h"
#include "updater/server_layout.h"

namespace updater {
namespace {

// How long a running main application that was asked to close may take to end, as many games
// do, before the update goes on all the same.
constexpr auto kEndTimeout = std::chrono::seconds(10);

// Fetches every stale entry of the new manifest. A failed transfer has been reported by the
// download and does not stop the walk: its entry keeps its installed version, so that the
// rotation does not mark it installed; so does one whose body does not match the digest its
// version names. A file that cannot be written throws. On a stop, and
// after the whole walk, every entry not done keeps its installed version.
void FetchStaleEntries(const std::string& host, const std::string& dataDirectory,
                       UserInterface& ui) {
    Manifests manifests(dataDirectory);
    const std::vector<std::string> names = manifests.New().EntryNames();
    std::vector<std::string> done;
    try {
        for (const std::string& name : names) {
            StopIfRequested(ui);
            if (IsUsableEntryName(name, dataDirectory) && manifests.EntryIsStale(name) &&
                !DownloadFile(host, dataDirectory, name, ui, {},
                              ContentDigestOf(manifests.New().Version(name, "")))) {
                manifests.KeepInstalledVersion(name);
            }
            done.push_back(name);
        }
    } catch (const UpdateStopped&) {
        manifests.KeepInstalledVersionsOfOthers(done);
        throw;
    }
    manifests.KeepInstalledVersionsOfOthers(done);
}

// The walk's trap: a failure inside the walk (in practice a file that cannot be written) is
// shown as "檔案下載失敗!" and abandons the pass; false then. A stop is no failure: it passes
// this catch and goes on to the caller.
bool FetchStaleEntriesTrapped(const std::string& host, const std::string& dataDirectory,
                              UserInterface& ui) {
    try {
        FetchStaleEntries(host, dataDirectory, ui);
        return true;
    } catch (const std::exception&) {
        ui.ShowError(kDownloadFailedMessage);
        return false;
    }
}

}  // namespace

PassOutcome RunUpdatePass(const std::string& host, const std::string& launchWord, UserInterface& ui,
                          MainApplication& mainApplication) {
    const std::string dataDirectory = DataDirectoryPath();
    bool manifestFetched = false;
    try {
        // The files of a main application that is still ending cannot be replaced.
        WaitResponsively(ui, platform::WaitClock::now() + kEndTimeout,
                         [&mainApplication](int ms) { return mainApplication.WaitForEnd(ms); });
        PrepareDataDirectory(dataDirectory);
        manifestFetched = DownloadFile(host, dataDirectory, kNewManifestName, ui);
        if (!FetchStaleEntriesTrapped(host, dataDirectory, ui)) return PassOutcome::Abandoned;
    } catch (const UpdateStopped&) {
        // What was fetched completely is installed, as a completed run would have it.
        if (manifestFetched) RotateManifests(dataDirectory);
        return PassOutcome::Stopped;
    }
    if (!mainApplication.StartVerified(dataDirectory + kMainApplicationName,
                                       host + " " + launchWord)) {
        ui.ShowError(kDownloadFailedMessage);
        return PassOutcome::Abandoned;
    }
    // Without a fresh manifest from the server there is nothing new to install.
    if (manifestFetched) RotateManifests(dataDirectory);
    return PassOutcome::Completed;
}

}  // namespace updater
