// The newer launchers of the data directory's folder kLauncherFolder: fetched from the update
// server when a signed release names one, and handed over to at the start of later runs. Each
// version has a file of its own, so the one running is never written over.
//
// A launcher handed over to is on trial until it completes a pass (the main application started
// and the manifests rotated). The record of the folder holds that trial and the launchers never
// to be fetched or started again, by their digests; every change of it is made here:
//
//   hand-over          the start counts on the launcher's trial (BeginHandOver); a launcher
//                      whose trial has kMostTrialEnds ends counted already is given up instead
//   ended at its start it stays on trial for the next start, unless its trial is spent then;
//                      one that had completed a pass goes on trial again (HandOverFailed)
//   pass completed     the running launcher's trial ends, and the staged versions below it go
//                      (PassCompleted)
//   Close by player    that start does not count on the running launcher's trial (PassClosed)
//   refused by checks  its digest is not fetched again by the launcher that refused it
//                      (RefuseByChecks)
//
// Any other end of a launcher on trial (abandoned, crashed, killed, ended without a pass) leaves
// its start counted.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/contract/manifest_format.h"
#include "updater/contract/version_resource.h"
#include "updater/user_interface.h"

namespace updater {

// The name of the file of a launcher's version, relative to the data directory:
// kLauncherFolder + "\" + kLauncherProgramName + "-a.b.c.d.exe".
std::string StagedLauncherName(const ProgramVersion& version);

// What the folder's record holds. It is written by the launcher only, but read as outside bytes.
struct LauncherRecord {
    // The launcher on trial: its version, digest and the starts of it that counted.
    struct Trial {
        ProgramVersion version;
        std::string sha256;
        int ends = 0;
    };
    // A digest that the launcher of `checker` refused by its checks: a launcher that trusts
    // another publisher may take it.
    struct Refusal {
        std::string sha256;
        ProgramVersion checker;
    };
    // One trial a version at most.
    std::vector<Trial> trials;
    // Launchers given up at the end of their trial, by digest: never fetched or started again.
    std::vector<std::string> givenUp;
    std::vector<Refusal> refused;
};

// The record as its file holds it, one fact a line, CR LF after each:
//   trial <a.b.c.d> <digest> <ends>
//   given-up <digest>
//   refused <digest> <a.b.c.d of the checker>
// digests as 64 lowercase hexadecimal digits. Of each list, the kMostRememberedLaunchers latest.
std::string LauncherRecordText(const LauncherRecord& record);
// The record of such a text. A line not in one of these forms is passed over, as is a trial line
// of a version that an earlier one has.
LauncherRecord ParseLauncherRecord(std::string_view text);

// A staged launcher that may be handed over to: its version, the digest its file must have, and
// whether it is on trial (else the installed release names it and it completed a pass).
struct StagedLauncher {
    ProgramVersion version;
    std::string sha256;
    bool onTrial = false;

    bool operator==(const StagedLauncher& other) const {
        return version == other.version && sha256 == other.sha256 && onTrial == other.onTrial;
    }
};

// The launcher that the installed manifest of `dataDirectory` names; none when it names none, is
// missing, unreadable or not a signed release. Its signature is not checked again: a manifest is
// installed only once it was checked against the release keys, and after a failed entry the walk
// gives that entry its installed facts, so that the signature of the installed manifest no
// longer verifies although its section Launcher is the one that was checked.
std::optional<LauncherReference> InstalledLauncher(const std::string& dataDirectory);

// At the start of a run of a launcher `own` built with SELF_UPDATE: removes
// the staged launchers that the installed release withdrew (StagedLaunchers::Withdraw), then
// tries the candidates, highest first, each counted on its trial before it is started (one
// whose trial is spent is given up instead). One that fails its check is removed; one that ends
// before its window stays on trial for the next start, unless that spent its trial. True once one
// runs with its window shown: this launcher then ends without a window of its own; false when
// none does, and this launcher runs the pass itself.
bool HandOverToStagedLauncher(const std::string& dataDirectory, const ProgramVersion& own,
                              LauncherHandOver& handOver);

class StagedLaunchers {
  public:
    explicit StagedLaunchers(std::string dataDirectory);

    // The launchers above `own` whose files stand in the folder and that may be started: the
    // one on trial, and the one `installed` names (the installed release's); neither given up
    // or refused by the checks of `own`. Highest first.
    std::vector<StagedLauncher> Candidates(const ProgramVersion& own,
                                           const std::optional<LauncherReference>& installed) const;
    // Removes the staged files of every version but `own`, the one on trial and the one that
    // `installed` names: a release withdraws a launcher by naming another or none.
    void Withdraw(const ProgramVersion& own,
                  const std::optional<LauncherReference>& installed) const;

    // True when the launcher of digest `sha256` is not to be fetched by the launcher `own`: it
    // was given up, or `own` refused it by its checks.
    bool Refuses(const std::string& sha256, const ProgramVersion& own) const;

    // The file of `version`, as the data directory's paths are spelled.
    std::string Path(const ProgramVersion& version) const;
    // Removes the file of `version`; a failure is not reported (a copy still running, say).
    void Remove(const ProgramVersion& version) const;

    // Before `launcher` is started: counts the start on its trial, which begins with the first
    // start of one not on trial. False when its trial was spent: it is given up (removed, its
    // digest recorded), and must not be started. Throws platform::FileError when the record
    // cannot be written; it is then not started either.
    bool BeginHandOver(const StagedLauncher& launcher) const;
    // After `launcher` ended before it showed its window: gives it up when that spent its trial;
    // one not on trial (it had completed a pass) is on trial from then, with that end counted.
    void HandOverFailed(const StagedLauncher& launcher) const;
    // The launcher `own`, running, completed a pass: its trial ends, and the staged versions
    // below it are removed with their trials.
    void PassCompleted(const ProgramVersion& own) const;
    // The player closed the launcher `own` during its pass: that start does not count.
    void PassClosed(const ProgramVersion& own) const;
    // The launcher of `version` and digest `sha256` failed the checks of `own`: removed, and
    // not fetched again by `own`; the start counted on its trial did not happen.
    void RefuseByChecks(const ProgramVersion& version, const std::string& sha256,
                        const ProgramVersion& own) const;

  private:
    std::string RecordPath() const;
    LauncherRecord Read() const;
    void Write(const LauncherRecord& record) const;
    void GiveUp(LauncherRecord& record, const std::string& sha256) const;
    std::vector<ProgramVersion> StagedVersions() const;

    std::string dataDirectory_;
};

}  // namespace updater
