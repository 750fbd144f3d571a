#include "updater/state/staged_launchers.h"

#include <algorithm>
#include <utility>

#include "platform/files.h"
#include "updater/contract/server_layout.h"
#include "updater/contract/signed_manifest.h"
#include "updater/limits.h"
#include "updater/state/manifest.h"

namespace updater {
namespace {

// The folder's record (LauncherRecordText), replaced whole through a flushed temporary file.
constexpr const char* kRecordName = "launchers.txt";
constexpr const char* kRecordTemporaryName = "launchers.txt.new";

constexpr std::string_view kExtension = ".exe";

// The version of a file name of the folder, as StagedLauncherName writes it; none for another.
std::optional<ProgramVersion> VersionOfName(std::string_view name) {
    const std::string prefix = std::string(kLauncherProgramName) + "-";
    if (name.size() <= prefix.size() + kExtension.size() ||
        name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - kExtension.size()) != kExtension) {
        return std::nullopt;
    }
    return ParseVersionText(
        name.substr(prefix.size(), name.size() - prefix.size() - kExtension.size()));
}

// The digest of a word of the record: 64 lowercase hexadecimal digits; none for another word.
std::optional<std::string> DigestOfWord(std::string_view word) {
    const std::optional<std::string> digest =
        ContentDigestOf(std::string(kContentDigestPrefix) + std::string(word));
    if (!digest || *digest != word) return std::nullopt;
    return digest;
}

// The words of a line, split at single spaces.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(line.find(' ', start), line.size());
        words.push_back(line.substr(start, end - start));
        if (end == line.size()) return words;
        start = end + 1;
    }
}

// Keeps the last kMostRememberedLaunchers items of `list`.
template <typename Item>
void KeepLatest(std::vector<Item>& list) {
    if (list.size() > kMostRememberedLaunchers) {
        list.erase(list.begin(), list.end() - kMostRememberedLaunchers);
    }
}

bool Contains(const std::vector<std::string>& digests, const std::string& sha256) {
    return std::find(digests.begin(), digests.end(), sha256) != digests.end();
}

// True when `record` says that the launcher `own` is not to fetch or start the digest `sha256`.
bool RefusedIn(const LauncherRecord& record, const std::string& sha256, const ProgramVersion& own) {
    return Contains(record.givenUp, sha256) ||
           std::any_of(record.refused.begin(), record.refused.end(),
                       [&](const LauncherRecord::Refusal& refusal) {
                           return refusal.sha256 == sha256 && refusal.checker == own;
                       });
}

using Trials = std::vector<LauncherRecord::Trial>;

Trials::iterator TrialOf(Trials& trials, const std::string& sha256) {
    return std::find_if(trials.begin(), trials.end(),
                        [&](const LauncherRecord::Trial& trial) { return trial.sha256 == sha256; });
}

const LauncherRecord::Trial* TrialOfVersion(const Trials& trials, const ProgramVersion& version) {
    const auto found =
        std::find_if(trials.begin(), trials.end(),
                     [&](const LauncherRecord::Trial& trial) { return trial.version == version; });
    return found == trials.end() ? nullptr : &*found;
}

// Removes the trials of the versions that `drop` holds for.
template <typename Drop>
void DropTrials(Trials& trials, Drop drop) {
    trials.erase(
        std::remove_if(trials.begin(), trials.end(),
                       [&](const LauncherRecord::Trial& trial) { return drop(trial.version); }),
        trials.end());
}

}  // namespace

std::string StagedLauncherName(const ProgramVersion& version) {
    return std::string(kLauncherFolder) + "\\" + kLauncherProgramName + "-" + VersionText(version) +
           std::string(kExtension);
}

std::string LauncherRecordText(const LauncherRecord& record) {
    LauncherRecord kept = record;
    KeepLatest(kept.trials);
    KeepLatest(kept.givenUp);
    KeepLatest(kept.refused);
    std::string text;
    for (const LauncherRecord::Trial& trial : kept.trials) {
        text += "trial " + VersionText(trial.version) + " " + trial.sha256 + " " +
                std::to_string(trial.ends) + "\r\n";
    }
    for (const std::string& sha256 : kept.givenUp) text += "given-up " + sha256 + "\r\n";
    for (const LauncherRecord::Refusal& refusal : kept.refused) {
        text += "refused " + refusal.sha256 + " " + VersionText(refusal.checker) + "\r\n";
    }
    return text;
}

LauncherRecord ParseLauncherRecord(std::string_view text) {
    LauncherRecord record;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find("\r\n", start), text.size());
        const std::vector<std::string_view> words = Words(text.substr(start, end - start));
        start = end + 2;
        if (words[0] == "trial" && words.size() == 4) {
            const auto version = ParseVersionText(words[1]);
            const auto sha256 = DigestOfWord(words[2]);
            const auto ends = ParseWholeNumber(words[3]);
            if (version && sha256 && ends && *ends <= static_cast<std::uint64_t>(kMostTrialEnds) &&
                !TrialOfVersion(record.trials, *version)) {
                record.trials.push_back({*version, *sha256, static_cast<int>(*ends)});
            }
        } else if (words[0] == "given-up" && words.size() == 2) {
            if (const auto sha256 = DigestOfWord(words[1])) record.givenUp.push_back(*sha256);
        } else if (words[0] == "refused" && words.size() == 3) {
            const auto sha256 = DigestOfWord(words[1]);
            const auto checker = ParseVersionText(words[2]);
            if (sha256 && checker) record.refused.push_back({*sha256, *checker});
        }
    }
    KeepLatest(record.trials);
    KeepLatest(record.givenUp);
    KeepLatest(record.refused);
    return record;
}

std::optional<LauncherReference> InstalledLauncher(const std::string& dataDirectory) {
    try {
        const std::optional<std::string> manifest =
            ReadManifestFile(platform::CodePagePath(dataDirectory + kInstalledManifestName));
        if (!manifest) return std::nullopt;
        const std::optional<SignedBytes> signedBytes = SplitSignedManifest(*manifest);
        if (!signedBytes) return std::nullopt;
        return ReadLauncherReference(signedBytes->covered);
    } catch (const platform::FileError&) {
        return std::nullopt;
    }
}

bool HandOverToStagedLauncher(const std::string& dataDirectory, const ProgramVersion& own,
                              LauncherHandOver& handOver) {
    const StagedLaunchers staged(dataDirectory);
    const std::optional<LauncherReference> installed = InstalledLauncher(dataDirectory);
    staged.Withdraw(own, installed);
    for (const StagedLauncher& launcher : staged.Candidates(own, installed)) {
        try {
            if (!staged.BeginHandOver(launcher)) continue;
            switch (handOver.StartNewer(staged.Path(launcher.version), launcher.version,
                                        launcher.sha256)) {
                case LauncherHandOver::Start::Running:
                    return true;
                case LauncherHandOver::Start::Refused:
                    staged.Remove(launcher.version);
                    break;
                case LauncherHandOver::Start::Failed:
                    staged.HandOverFailed(launcher);
                    break;
            }
        } catch (const platform::FileError&) {
            // Without its record a trial cannot be counted: that launcher is not started.
        }
    }
    return false;
}

StagedLaunchers::StagedLaunchers(std::string dataDirectory)
    : dataDirectory_(std::move(dataDirectory)) {}

std::vector<StagedLauncher> StagedLaunchers::Candidates(
    const ProgramVersion& own, const std::optional<LauncherReference>& installed) const {
    const LauncherRecord record = Read();
    std::vector<StagedLauncher> candidates;
    for (const ProgramVersion& version : StagedVersions()) {
        if (!(own < version)) continue;
        std::optional<StagedLauncher> candidate;
        if (const LauncherRecord::Trial* trial = TrialOfVersion(record.trials, version)) {
            candidate = StagedLauncher{version, trial->sha256, true};
        } else if (installed && installed->version == version) {
            candidate = StagedLauncher{version, installed->sha256, false};
        }
        if (candidate && !RefusedIn(record, candidate->sha256, own)) {
            candidates.push_back(*candidate);
        }
    }
    std::sort(
        candidates.begin(), candidates.end(),
        [](const StagedLauncher& a, const StagedLauncher& b) { return b.version < a.version; });
    return candidates;
}

void StagedLaunchers::Withdraw(const ProgramVersion& own,
                               const std::optional<LauncherReference>& installed) const {
    const LauncherRecord record = Read();
    for (const ProgramVersion& version : StagedVersions()) {
        const bool kept = version == own || TrialOfVersion(record.trials, version) ||
                          (installed && installed->version == version);
        if (!kept) Remove(version);
    }
}

bool StagedLaunchers::Refuses(const std::string& sha256, const ProgramVersion& own) const {
    return RefusedIn(Read(), sha256, own);
}

std::string StagedLaunchers::Path(const ProgramVersion& version) const {
    return dataDirectory_ + StagedLauncherName(version);
}

void StagedLaunchers::Remove(const ProgramVersion& version) const {
    platform::RemoveFileQuietly(platform::CodePagePath(Path(version)));
}

bool StagedLaunchers::BeginHandOver(const StagedLauncher& launcher) const {
    LauncherRecord record = Read();
    auto trial = TrialOf(record.trials, launcher.sha256);
    if (trial == record.trials.end()) {
        // One that the installed release names and that is not on trial completed a pass.
        if (!launcher.onTrial) return true;
        DropTrials(record.trials, [&](const ProgramVersion& v) { return v == launcher.version; });
        record.trials.push_back({launcher.version, launcher.sha256, 0});
        trial = record.trials.end() - 1;
    }
    if (trial->ends >= kMostTrialEnds) {
        GiveUp(record, launcher.sha256);
        return false;
    }
    ++trial->ends;
    Write(record);
    return true;
}

void StagedLaunchers::HandOverFailed(const StagedLauncher& launcher) const {
    LauncherRecord record = Read();
    const auto trial = TrialOf(record.trials, launcher.sha256);
    if (trial == record.trials.end()) {
        DropTrials(record.trials, [&](const ProgramVersion& v) { return v == launcher.version; });
        record.trials.push_back({launcher.version, launcher.sha256, 1});
        Write(record);
    } else if (trial->ends >= kMostTrialEnds) {
        GiveUp(record, launcher.sha256);
    }
}

void StagedLaunchers::PassCompleted(const ProgramVersion& own) const {
    LauncherRecord record = Read();
    const std::size_t trials = record.trials.size();
    DropTrials(record.trials, [&](const ProgramVersion& v) { return !(own < v); });
    if (record.trials.size() != trials) Write(record);
    for (const ProgramVersion& version : StagedVersions()) {
        if (version < own) Remove(version);
    }
}

void StagedLaunchers::PassClosed(const ProgramVersion& own) const {
    LauncherRecord record = Read();
    for (LauncherRecord::Trial& trial : record.trials) {
        if (trial.version == own && trial.ends > 0) {
            --trial.ends;
            Write(record);
            return;
        }
    }
}

void StagedLaunchers::RefuseByChecks(const ProgramVersion& version, const std::string& sha256,
                                     const ProgramVersion& own) const {
    Remove(version);
    LauncherRecord record = Read();
    // The start that BeginHandOver counted did not happen; a trial of no start is none.
    const auto trial = TrialOf(record.trials, sha256);
    if (trial != record.trials.end() && --trial->ends <= 0) record.trials.erase(trial);
    if (!RefusedIn(record, sha256, own)) record.refused.push_back({sha256, own});
    Write(record);
}

std::string StagedLaunchers::RecordPath() const {
    return dataDirectory_ + kLauncherFolder + "\\" + kRecordName;
}

LauncherRecord StagedLaunchers::Read() const {
    const platform::FilePath path = platform::CodePagePath(RecordPath());
    try {
        if (platform::FileSize(path).value_or(0) > kLongestLauncherRecord) return {};
        return ParseLauncherRecord(platform::ReadFile(path));
    } catch (const platform::FileError&) {
        return {};
    }
}

void StagedLaunchers::Write(const LauncherRecord& record) const {
    platform::CreateFolder(platform::CodePagePath(dataDirectory_ + kLauncherFolder));
    platform::FileReplacement replacement(
        platform::CodePagePath(RecordPath()),
        platform::CodePagePath(dataDirectory_ + kLauncherFolder + "\\" + kRecordTemporaryName),
        platform::OutputFile::Mode::Truncate);
    const std::string text = LauncherRecordText(record);
    replacement.File().Write(text.data(), text.size());
    replacement.Commit("Cannot replace file");
}

// Gives up the launcher on trial in `record` of digest `sha256`: its file goes, and its digest
// is never fetched or started again.
void StagedLaunchers::GiveUp(LauncherRecord& record, const std::string& sha256) const {
    const auto trial = TrialOf(record.trials, sha256);
    Remove(trial->version);
    record.trials.erase(trial);
    if (!Contains(record.givenUp, sha256)) record.givenUp.push_back(sha256);
    Write(record);
}

std::vector<ProgramVersion> StagedLaunchers::StagedVersions() const {
    std::vector<ProgramVersion> versions;
    std::vector<std::string> names;
    try {
        names = platform::FolderNames(platform::CodePagePath(dataDirectory_ + kLauncherFolder));
    } catch (const platform::FileError&) {
        return versions;
    }
    for (const std::string& name : names) {
        const std::optional<ProgramVersion> version = VersionOfName(name);
        if (version &&
            platform::KindOf(platform::CodePagePath(Path(*version))) == platform::FileKind::File) {
            versions.push_back(*version);
        }
    }
    return versions;
}

}  // namespace updater
