#include "updater/pass/update_pass.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <new>
#include <optional>
#include <vector>

#include "platform/files.h"
#include "updater/contract/entry_name.h"
#include "updater/contract/manifest_format.h"
#include "updater/contract/server_layout.h"
#include "updater/contract/signed_manifest.h"
#include "updater/fetch/download.h"
#include "updater/limits.h"
#include "updater/progress.h"
#include "updater/state/manifest.h"
#include "updater/state/staged_launchers.h"

namespace updater {
namespace {

// What the manifests tell of an entry for building it from its installed copy; none when the
// new manifest names no chunk index for it.
std::optional<PatchFacts> PatchFactsOf(const Manifests& manifests, const std::string& name) {
    const std::optional<ChunkIndexReference> index = manifests.New().ChunkIndex(name);
    if (!index) return std::nullopt;
    return PatchFacts{*index, ContentDigestOf(manifests.Installed().Version(name, "")),
                      manifests.Installed().ChunkIndex(name), manifests.Installed().Size(name),
                      manifests.New().FineIndex(name)};
}

// Removes each body kept beside a file (file + kPartialSuffix) in the folders an entry's file can
// be in, the data directory and kPictureFolder, that no entry of `stale` will continue: a killed
// run leaves one behind, and one whose entry is no longer stale, or no longer in the manifest,
// would stay for good. One look at each folder, not one at each entry: a release has thousands.
void RemoveBodiesNoneContinues(const std::string& dataDirectory,
                               const std::vector<std::string>& stale) {
    const std::string suffix = kPartialSuffix;
    for (const std::string& folder : {std::string(), std::string(kPictureFolder) + "\\"}) {
        std::vector<std::string> names;
        try {
            names = platform::FolderNames(platform::CodePagePath(dataDirectory + folder));
        } catch (const platform::FileError&) {
            continue;
        }
        for (const std::string& name : names) {
            if (name.size() <= suffix.size() ||
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
                continue;
            }
            const std::string file = folder + name.substr(0, name.size() - suffix.size());
            if (std::none_of(stale.begin(), stale.end(), [&file](const std::string& entry) {
                    return platform::SameFileName(entry, file);
                })) {
                platform::RemoveFileQuietly(platform::CodePagePath(dataDirectory + folder + name));
            }
        }
    }
}

// Fetches every stale entry of the new manifest, judged in manifest order, up to the downloads'
// capacity at once. A failed transfer has been reported by the download and does not stop the
// walk: its entry keeps what the installed manifest states of it, so that the rotation does not
// mark it installed; so does one whose body does not match the digest its version names, or that
// is longer than its size. A transfer that finds the server gone ends the walk after its one box,
// abandoning the downloads still running: a server that could not be reached or let the
// connection go would only cost every later entry its time limit and a box of its own. An entry
// whose file is being fetched for an earlier entry of the same name waits for it. A file that
// cannot be written throws. On a stop, on a server gone, and after the whole walk, every entry
// not done keeps its installed facts. Each file's name is noted (Manifests::NoteReplacing) before
// its body takes its place. With `resume`, a cut body of an entry with a digest is continued
// (Downloads); every other body left beside a file goes before the first transfer
// (RemoveBodiesNoneContinues). The progress counts the stale entries, by their position in the
// walk, from before the first transfer.
void FetchStaleEntries(Manifests& manifests, const std::string& dataDirectory, bool resume,
                       Downloads& downloads, UpdateProgress& progress) {
    const std::vector<std::string> names = manifests.New().EntryNames();
    std::vector<std::string> stale;
    for (std::size_t position = 0; position < names.size(); ++position) {
        const std::string& name = names[position];
        if (IsUsableEntryName(name, dataDirectory) && manifests.EntryIsStale(name)) {
            progress.Plan(position, manifests.New().Size(name));
            stale.push_back(name);
        }
    }
    RemoveBodiesNoneContinues(dataDirectory, stale);
    progress.Begin();
    downloads.BeforeReplacing(
        [&manifests](const std::string& name) { manifests.NoteReplacing(name); });
    std::vector<std::string> done;
    // The position in the walk of each entry being fetched, by its name: no name is fetched
    // twice at once.
    std::map<std::string, std::size_t> positions;
    try {
        for (std::size_t next = 0; next < names.size() || downloads.Running() > 0;) {
            while (next < names.size() && downloads.Running() < downloads.Capacity() &&
                   !downloads.Fetching(names[next])) {
                StopIfRequested(progress);
                const std::size_t position = next++;
                const std::string& name = names[position];
                if (IsUsableEntryName(name, dataDirectory) && manifests.EntryIsStale(name)) {
                    downloads.Start(name, ContentDigestOf(manifests.New().Version(name, "")),
                                    manifests.New().Size(name), resume,
                                    EntryProgress(progress, position),
                                    PatchFactsOf(manifests, name));
                    positions[name] = position;
                } else {
                    progress.Ended(position);
                    done.push_back(name);
                }
            }
            if (downloads.Running() == 0) continue;
            const Downloads::Outcome ended = downloads.WaitForOne();
            if (ended.outcome == TransferOutcome::ServerGone) {
                downloads.AbandonAll();
                break;
            }
            if (ended.outcome == TransferOutcome::Failed) {
                manifests.KeepInstalledVersion(ended.name);
            }
            progress.Ended(positions[ended.name]);
            positions.erase(ended.name);
            done.push_back(ended.name);
        }
    } catch (const UpdateStopped&) {
        // Every download still running is abandoned before the manifest records what was done.
        downloads.AbandonAll();
        manifests.KeepInstalledVersionsOfOthers(done);
        throw;
    }
    progress.Finish();
    manifests.KeepInstalledVersionsOfOthers(done);
}

// The walk's trap: a failure inside the walk (in practice a file that cannot be written, or the
// names of replaced entries that cannot be read or noted) abandons every download still running
// and is shown as "檔案下載失敗!", which abandons the pass; false then. A stop is no failure: it
// passes this catch and goes on to the caller. `manifests` are those the walk read.
bool FetchStaleEntriesTrapped(std::optional<Manifests>& manifests, const std::string& dataDirectory,
                              bool resume, Downloads& downloads, UpdateProgress& progress) {
    try {
        manifests.emplace(dataDirectory);
        FetchStaleEntries(*manifests, dataDirectory, resume, downloads, progress);
        return true;
    } catch (const std::exception&) {
        downloads.AbandonAll();
        progress.ShowError(kDownloadFailedMessage);
        return false;
    }
}

// Fetches the server's manifest into the data directory, at most kManifestSizeLimit bytes of it.
// A local file that cannot be opened goes on to the caller as platform::FileError. A manifest that
// cannot be written (a full disk, say), or that memory runs out on, is a failed transfer of the
// manifest like any other: shown with "Message_Connect_Fail", its bytes removed, and the pass goes
// on without it.
TransferOutcome FetchManifest(Downloads& downloads, UserInterface& ui) {
    downloads.Start(kNewManifestName, std::nullopt, kManifestSizeLimit);
    try {
        return downloads.WaitForOne().outcome;
    } catch (const FileNotOpened&) {
        // Opened again while another program held it, it could not be opened in the end.
        throw;
    } catch (const platform::FileError&) {
    } catch (const std::bad_alloc&) {
    }
    downloads.AbandonAll();
    ui.ShowError(kConnectFailMessage);
    return TransferOutcome::Failed;
}

// The release number of the installed manifest; 0 when it has none, or when it is missing,
// cannot be read or is longer than a manifest may be.
std::uint64_t InstalledReleaseNumber(const std::string& dataDirectory) {
    const platform::FilePath path = platform::CodePagePath(dataDirectory + kInstalledManifestName);
    if (platform::KindOf(path) != platform::FileKind::File) return 0;
    try {
        const std::optional<std::string> installed = ReadManifestFile(path);
        return installed ? ReadReleaseFacts(*installed).number.value_or(0) : 0;
    } catch (const platform::FileError&) {
    } catch (const std::bad_alloc&) {
    }
    return 0;
}

// The bytes of the local new manifest, fetched in this run or left by an earlier run that did not
// complete, when it may be walked: a file of at most kManifestSizeLimit bytes that can be read
// and, with release `keys`, a release that CheckRelease accepts against the installed manifest's
// number and the system clock. Without keys, no manifest at all is walked as an empty one (no
// bytes). Any other file is removed, and none is answered; when it was fetched in this run, its
// refusal is shown as a failed transfer is ("Message_Connect_Fail"); a transfer that failed has
// shown that already. A release signed by one of the keys but numbered below the installed one
// is no news, only old (a cache still serving it): it is removed without a box.
std::optional<std::string> UsableNewManifest(const std::string& dataDirectory,
                                             const std::vector<platform::EcdsaPublicKey>& keys,
                                             bool fetched, UserInterface& ui) {
    const platform::FilePath path = platform::CodePagePath(dataDirectory + kNewManifestName);
    const platform::FileKind kind = platform::KindOf(path);
    if (kind == platform::FileKind::Missing) {
        return keys.empty() ? std::optional<std::string>("") : std::nullopt;
    }
    // A folder in the manifest's place cannot be read or removed as a manifest.
    if (kind != platform::FileKind::File) return std::nullopt;
    bool older = false;
    try {
        std::optional<std::string> manifest = ReadManifestFile(path);
        const SystemTime now =
            std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
        const ReleaseCheck check =
            manifest && !keys.empty()
                ? CheckRelease(*manifest, keys, InstalledReleaseNumber(dataDirectory), now)
                : ReleaseCheck::Accepted;
        if (manifest && check == ReleaseCheck::Accepted) return manifest;
        older = check == ReleaseCheck::Older;
    } catch (const platform::FileError&) {
    } catch (const std::bad_alloc&) {
    }
    platform::RemoveFileQuietly(path);
    if (fetched && !older) ui.ShowError(kConnectFailMessage);
    return std::nullopt;
}

// What came of a launcher that the new manifest names (SELF_UPDATE).
enum class LauncherUpdate {
    // None to fetch, or it failed (its box shown): the walk goes on.
    None,
    // A newer launcher runs the pass in this one's place.
    HandedOver,
    // The server could not be reached or let the connection go: no later request.
    ServerGone,
};

// Fetches the launcher that the checked new manifest `manifest` names when its version is above
// `own`, into the data directory's kLauncherFolder from its content path, with its digest and
// size held to, and hands over to it on trial (LauncherHandOver::StartNewer). Nothing is fetched
// for one longer than kLongestLauncher (refused as by its checks, with one "Message_Connect_Fail"),
// one given up or refused by this launcher's checks before, or one whose file stands in the
// folder already: the hand-over at this start tried it, and it waits on its trial for the next
// start. One that fails its transfer has shown its box (Downloads); one that fails its check is
// refused, with one "Message_Connect_Fail"; one that ends before its window stays on trial. A
// file that cannot be written throws platform::FileError, as in the walk.
LauncherUpdate UpdateLauncher(const std::string& manifest, const std::string& dataDirectory,
                              const ProgramVersion& own, Downloads& downloads, UserInterface& ui,
                              LauncherHandOver& handOver) {
    const std::optional<LauncherReference> launcher = ReadLauncherReference(manifest);
    const StagedLaunchers staged(dataDirectory);
    if (!launcher || !(own < launcher->version) || staged.Refuses(launcher->sha256, own) ||
        platform::KindOf(platform::CodePagePath(staged.Path(launcher->version))) !=
            platform::FileKind::Missing) {
        return LauncherUpdate::None;
    }
    if (launcher->size > kLongestLauncher) {
        staged.RefuseByChecks(launcher->version, launcher->sha256, own);
        ui.ShowError(kConnectFailMessage);
        return LauncherUpdate::None;
    }
    platform::CreateFolder(platform::CodePagePath(dataDirectory + kLauncherFolder));
    downloads.StartFrom(ContentRequestPath(launcher->sha256), StagedLauncherName(launcher->version),
                        launcher->sha256, launcher->size);
    switch (downloads.WaitForOne().outcome) {
        case TransferOutcome::ServerGone:
            return LauncherUpdate::ServerGone;
        case TransferOutcome::Failed:
            return LauncherUpdate::None;
        case TransferOutcome::Fetched:
            break;
    }
    const StagedLauncher fetched{launcher->version, launcher->sha256, true};
    if (!staged.BeginHandOver(fetched)) return LauncherUpdate::None;
    switch (
        handOver.StartNewer(staged.Path(launcher->version), launcher->version, launcher->sha256)) {
        case LauncherHandOver::Start::Running:
            return LauncherUpdate::HandedOver;
        case LauncherHandOver::Start::Refused:
            staged.RefuseByChecks(launcher->version, launcher->sha256, own);
            ui.ShowError(kConnectFailMessage);
            break;
        case LauncherHandOver::Start::Failed:
            staged.HandOverFailed(fetched);
            break;
    }
    return LauncherUpdate::None;
}

// How the pass of a launcher built with SELF_UPDATE ended, for its trial when it is on one
// (StagedLaunchers): completed with the manifests rotated, or closed by the player. A record
// that cannot be written leaves that start counted.
void EndTrial(const std::string& dataDirectory, const ProgramVersion& own, bool completed) {
    const StagedLaunchers staged(dataDirectory);
    try {
        if (completed) {
            staged.PassCompleted(own);
        } else {
            staged.PassClosed(own);
        }
    } catch (const platform::FileError&) {
    }
}

}  // namespace

PassOutcome RunUpdatePass(const PassSettings& settings, UserInterface& userInterface,
                          MainApplication& mainApplication, LauncherHandOver* handOver) {
    // Every report of the pass goes through the progress, which shows its stops and failures.
    UpdateProgress progress(userInterface);
    const std::string& host = settings.host;
    const std::string dataDirectory = DataDirectoryPath();
    bool manifestFetched = false;
    // The manifests the walk read, and changed for the rotation.
    std::optional<Manifests> manifests;
    try {
        // The files of a main application that is still ending cannot be replaced.
        WaitResponsively(progress, platform::WaitClock::now() + kEndTimeout,
                         [&mainApplication](int ms) { return mainApplication.WaitForEnd(ms); });
        PrepareDataDirectory(dataDirectory);
        // One set of downloads for the pass: with kept connections, the manifest's carries on to
        // the files.
        Downloads downloads(host, dataDirectory, progress, settings.transferConnections,
                            settings.limits);
        const TransferOutcome manifest = FetchManifest(downloads, progress);
        manifestFetched = manifest == TransferOutcome::Fetched;
        // A manifest that is refused is not walked even where it could not be removed, and is
        // never installed: the installed release stays as it is. When the server was gone, a
        // manifest left by an earlier run is not walked either (its entries could only fail, one
        // box each): the installed release stays, and that manifest waits for a later run.
        const std::optional<std::string> usable =
            manifest == TransferOutcome::ServerGone
                ? std::nullopt
                : UsableNewManifest(dataDirectory, settings.releaseKeys, manifestFetched, progress);
        if (usable) {
            // A server tree without content paths is asked only for the fixed paths: a request
            // for each content path would cost every file a 404 and a second round trip.
            downloads.UseContentPaths(ServerHasContentPaths(*usable));
            // A newer launcher runs the whole pass itself: it fetches the manifest again.
            // Until the walk begins nothing of the new release is fetched: a stop or a server
            // gone leaves the installed release as it is.
            LauncherUpdate launcher = LauncherUpdate::None;
            if (handOver) {
                try {
                    launcher = UpdateLauncher(*usable, dataDirectory, settings.launcherVersion,
                                              downloads, progress, *handOver);
                } catch (const UpdateStopped&) {
                    manifestFetched = false;
                    throw;
                } catch (const std::exception&) {
                    downloads.AbandonAll();
                    progress.ShowError(kDownloadFailedMessage);
                    return PassOutcome::Abandoned;
                }
            }
            if (launcher == LauncherUpdate::HandedOver) return PassOutcome::HandedOver;
            if (launcher == LauncherUpdate::ServerGone) manifestFetched = false;
            // Cut transfers are continued only where connections are kept (a nonzero setting).
            if (launcher == LauncherUpdate::None &&
                !FetchStaleEntriesTrapped(manifests, dataDirectory,
                                          settings.transferConnections > 0, downloads, progress)) {
                return PassOutcome::Abandoned;
            }
        } else {
            manifestFetched = false;
        }
    } catch (const UpdateStopped&) {
        progress.Stop();
        // What was fetched completely is installed, as a completed run would have it.
        if (manifestFetched && manifests) manifests->Install();
        if (handOver) EndTrial(dataDirectory, settings.launcherVersion, false);
        return PassOutcome::Stopped;
    }
    if (!mainApplication.StartVerified(dataDirectory + kMainApplicationName,
                                       host + " " + settings.launchWord)) {
        progress.ShowError(kDownloadFailedMessage);
        return PassOutcome::Abandoned;
    }
    // Without a fresh manifest from the server there is nothing new to install.
    if (manifestFetched && manifests) {
        manifests->Install();
        if (handOver) EndTrial(dataDirectory, settings.launcherVersion, true);
    }
    return PassOutcome::Completed;
}

}  // namespace updater
