#include "updater/update_pass.h"

#include <vector>

#include "updater/download.h"
#include "updater/entry_name.h"
#include "updater/manifest.h"

namespace updater {
namespace {

constexpr const char* kMainApplication = "Calvenor.exe";

// Fetches every stale entry of the new manifest. A failed transfer has been reported by the
// download and does not stop the walk: its entry keeps its installed version, so that the
// rotation does not mark it installed. A file that cannot be written throws.
void FetchStaleEntries(const std::string& host, const std::string& dataDirectory,
                       UserInterface& ui) {
    Manifests manifests(dataDirectory);
    const std::vector<std::string> names = manifests.New().EntryNames();
    for (const std::string& name : names) {
        if (!IsUsableEntryName(name) || !manifests.EntryIsStale(name)) continue;
        if (!DownloadFile(host, dataDirectory, name, ui)) manifests.KeepInstalledVersion(name);
    }
    manifests.KeepInstalledVersionsOfOthers(names);
}

}  // namespace

bool RunUpdatePass(const std::string& host, const std::string& launchWord, UserInterface& ui) {
    const std::string dataDirectory = DataDirectoryPath();
    PrepareDataDirectory(dataDirectory);
    const bool manifestFetched = DownloadFile(host, dataDirectory, kNewManifestName, ui);
    try {
        FetchStaleEntries(host, dataDirectory, ui);
    } catch (const std::exception&) {
        ui.ShowError(kDownloadFailedMessage);
        return false;
    }
    if (!ui.StartVerified(dataDirectory + kMainApplication, host + " " + launchWord)) {
        ui.ShowError(kDownloadFailedMessage);
        return false;
    }
    // Without a fresh manifest from the server there is nothing new to install.
    if (manifestFetched) RotateManifests(dataDirectory);
    return true;
}

}  // namespace updater
