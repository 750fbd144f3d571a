#include "updater/update_pass.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "platform/files.h"
#include "updater/download.h"
#include "updater/entry_name.h"
#include "updater/manifest.h"
#include "updater/progress.h"
#include "updater/server_layout.h"
#include "updater/signed_manifest.h"

namespace updater {
namespace {

// How long a running main application that was asked to close may take to end, as many games
// do, before the update goes on all the same.
constexpr auto kEndTimeout = std::chrono::seconds(10);

// Fetches every stale entry of the new manifest. A failed transfer has been reported by the
// download and does not stop the walk: its entry keeps its installed version, so that the
// rotation does not mark it installed; so does one whose body does not match the digest its
// version names, or that is longer than its size. A transfer that finds the server gone ends the
// walk after its one box: a server that could not be reached or let the connection go would only
// cost every later entry its time limit and a box of its own. A file that cannot be written
// throws. On a stop, on a server gone, and after the whole walk, every entry not done keeps its
// installed version. The progress counts the stale entries, by their position in the walk, from
// before the first transfer.
void FetchStaleEntries(const std::string& host, const std::string& dataDirectory, bool resume,
                       UpdateProgress& ui) {
    Manifests manifests(dataDirectory);
    const std::vector<std::string> names = manifests.New().EntryNames();
    for (std::size_t position = 0; position < names.size(); ++position) {
        const std::string& name = names[position];
        if (IsUsableEntryName(name, dataDirectory) && manifests.EntryIsStale(name)) {
            ui.Plan(position, manifests.New().Size(name));
        }
    }
    ui.Begin();
    std::vector<std::string> done;
    try {
        for (const std::string& name : names) {
            StopIfRequested(ui);
            EntryProgress progress(ui, done.size());
            if (IsUsableEntryName(name, dataDirectory) && manifests.EntryIsStale(name)) {
                const TransferOutcome outcome =
                    DownloadFile(host, dataDirectory, name, ui, {},
                                 ContentDigestOf(manifests.New().Version(name, "")),
                                 manifests.New().Size(name), resume, &progress);
                if (outcome == TransferOutcome::ServerGone) break;
                if (outcome == TransferOutcome::Failed) manifests.KeepInstalledVersion(name);
            }
            ui.Ended(done.size());
            done.push_back(name);
        }
    } catch (const UpdateStopped&) {
        manifests.KeepInstalledVersionsOfOthers(done);
        throw;
    }
    ui.Finish();
    manifests.KeepInstalledVersionsOfOthers(done);
}

// The walk's trap: a failure inside the walk (in practice a file that cannot be written) is
// shown as "檔案下載失敗!" and abandons the pass; false then. A stop is no failure: it passes
// this catch and goes on to the caller.
bool FetchStaleEntriesTrapped(const std::string& host, const std::string& dataDirectory,
                              bool resume, UpdateProgress& ui) {
    try {
        FetchStaleEntries(host, dataDirectory, resume, ui);
        return true;
    } catch (const std::exception&) {
        ui.ShowError(kDownloadFailedMessage);
        return false;
    }
}

// The bytes of a manifest file of the data directory; none when it is missing or cannot be read.
std::optional<std::string> ManifestBytes(const std::string& dataDirectory, const char* name) {
    const platform::FilePath path = platform::CodePagePath(dataDirectory + name);
    if (platform::KindOf(path) != platform::FileKind::File) return std::nullopt;
    try {
        return platform::ReadFile(path);
    } catch (const platform::FileError&) {
        return std::nullopt;
    }
}

// With release keys: true when the local new manifest, fetched in this run or left by an earlier
// run that did not complete, is a release that CheckRelease accepts against the installed
// manifest's number and the system clock. Any other is removed; when it was fetched in this run,
// its refusal is shown as a failed transfer is ("Message_Connect_Fail"); a transfer that failed
// has shown that already.
bool NewManifestIsAccepted(const std::string& dataDirectory,
                           const std::vector<platform::EcdsaPublicKey>& keys, bool fetched,
                           UserInterface& ui) {
    const std::optional<std::string> manifest = ManifestBytes(dataDirectory, kNewManifestName);
    if (!manifest) return false;
    const std::optional<std::string> installed =
        ManifestBytes(dataDirectory, kInstalledManifestName);
    const std::uint64_t installedNumber =
        installed ? ReadReleaseFacts(*installed).number.value_or(0) : 0;
    const SystemTime now =
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    if (CheckRelease(*manifest, keys, installedNumber, now) == ReleaseCheck::Accepted) return true;
    platform::RemoveFileQuietly(platform::CodePagePath(dataDirectory + kNewManifestName));
    if (fetched) ui.ShowError(kConnectFailMessage);
    return false;
}

}  // namespace

PassOutcome RunUpdatePass(const PassSettings& settings, UserInterface& userInterface,
                          MainApplication& mainApplication) {
    // Every report of the pass goes through the progress, which shows its stops and failures.
    UpdateProgress ui(userInterface);
    const std::string& host = settings.host;
    const std::string dataDirectory = DataDirectoryPath();
    bool manifestFetched = false;
    try {
        // The files of a main application that is still ending cannot be replaced.
        WaitResponsively(ui, platform::WaitClock::now() + kEndTimeout,
                         [&mainApplication](int ms) { return mainApplication.WaitForEnd(ms); });
        PrepareDataDirectory(dataDirectory);
        const TransferOutcome manifest = DownloadFile(host, dataDirectory, kNewManifestName, ui);
        manifestFetched = manifest == TransferOutcome::Fetched;
        // A manifest that is refused is not walked even where it could not be removed, and is
        // never installed: the installed release stays as it is. When the server was gone, a
        // manifest left by an earlier run is not walked either (its entries could only fail, one
        // box each): the installed release stays, and that manifest waits for a later run.
        if (manifest != TransferOutcome::ServerGone &&
            (settings.releaseKeys.empty() ||
             NewManifestIsAccepted(dataDirectory, settings.releaseKeys, manifestFetched, ui))) {
            // Cut transfers are continued only where connections are kept (a nonzero setting).
            if (!FetchStaleEntriesTrapped(host, dataDirectory, settings.transferConnections > 0,
                                          ui)) {
                return PassOutcome::Abandoned;
            }
        } else {
            manifestFetched = false;
        }
    } catch (const UpdateStopped&) {
        // What was fetched completely is installed, as a completed run would have it.
        if (manifestFetched) RotateManifests(dataDirectory);
        return PassOutcome::Stopped;
    }
    if (!mainApplication.StartVerified(dataDirectory + kMainApplicationName,
                                       host + " " + settings.launchWord)) {
        ui.ShowError(kDownloadFailedMessage);
        return PassOutcome::Abandoned;
    }
    // Without a fresh manifest from the server there is nothing new to install.
    if (manifestFetched) RotateManifests(dataDirectory);
    return PassOutcome::Completed;
}

}  // namespace updater
