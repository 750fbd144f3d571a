/*
 * Keeps launcher versions as files in one folder under the data directory, with a text record of
 * refused versions beside them. A version and its file name convert both ways, so listing the
 * folder is enough to know what is staged. Nothing is cached: a query reads the folder or the
 * record again, so a refusal counts from the next call on. Refusing removes the file first and
 * then appends to the record, which filters the listing.
 */
#include "updater/staged_launchers.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include "platform/files.h"
#include "updater/server_layout.h"

namespace updater {
namespace {

// The record of refused versions in the folder, one "a.b.c.d" and CR LF per line. It holds the
// launcher's own writing only, but is read as any file: a line that is no version is passed over.
constexpr const char* kRefusedRecord = "refused.txt";
// A record is never this long: reading stops here.
constexpr std::uint64_t kLongestRecord = 64 * 1024;

constexpr std::string_view kExtension = ".exe";

// The version of a file name of the folder, as StagedLauncherName writes it; none for another.
std::optional<ProgramVersion> VersionOfName(std::string_view name) {
    const std::string prefix = std::string(kLauncherProgramName) + "-";
    // The length test comes first so that prefix and extension cannot overlap and the length
    // handed to substr below cannot wrap; at least one character is left for the version.
    if (name.size() <= prefix.size() + kExtension.size() ||
        name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - kExtension.size()) != kExtension) {
        return std::nullopt;
    }
    // ParseVersionText takes no leading zeros, so a name ending in "-01.0.0.0.exe" gives none, and
    // Path rebuilds the very name that was listed.
    const auto version = ParseVersionText(
        name.substr(prefix.size(), name.size() - prefix.size() - kExtension.size()));
    return version;
}

}  // namespace

std::string StagedLauncherName(const ProgramVersion& version) {
    return std::string(kLauncherFolder) + "\\" + kLauncherProgramName + "-" + VersionText(version) +
           std::string(kExtension);
}

// Paths are built by plain joining, so `dataDirectory` has to end in its separator.
StagedLaunchers::StagedLaunchers(std::string dataDirectory)
    : dataDirectory_(std::move(dataDirectory)) {}

std::vector<ProgramVersion> StagedLaunchers::Above(const ProgramVersion& own) const {
    std::vector<ProgramVersion> versions;
    std::vector<std::string> names;
    try {
        names = platform::FolderNames(platform::CodePagePath(dataDirectory_ + kLauncherFolder));
    } catch (const platform::FileError&) {
        return versions;
    }
    const std::vector<ProgramVersion> refused = RefusedVersions();
    for (const std::string& name : names) {
        const std::optional<ProgramVersion> version = VersionOfName(name);
        // The kind is asked last, once per candidate left; it keeps out a folder that bears a
        // launcher's name.
        if (version && own < *version &&
            std::find(refused.begin(), refused.end(), *version) == refused.end() &&
            platform::KindOf(platform::CodePagePath(Path(*version))) == platform::FileKind::File) {
            versions.push_back(*version);
        }
    }
    std::sort(versions.begin(), versions.end(),
              [](const ProgramVersion& a, const ProgramVersion& b) { return b < a; });
    return versions;
}

bool StagedLaunchers::Refused(const ProgramVersion& version) const {
    const std::vector<ProgramVersion> refused = RefusedVersions();
    return std::find(refused.begin(), refused.end(), version) != refused.end();
}

std::string StagedLaunchers::Path(const ProgramVersion& version) const {
    return dataDirectory_ + StagedLauncherName(version);
}

void StagedLaunchers::Remove(const ProgramVersion& version) const {
    platform::RemoveFileQuietly(platform::CodePagePath(Path(version)));
}

void StagedLaunchers::Refuse(const ProgramVersion& version) const {
    // The file goes first, so its removal is tried even when the version is already recorded or
    // writing the record throws.
    Remove(version);
    // Keeps repeated refusals from adding the same line again.
    if (Refused(version)) return;
    platform::CreateFolder(platform::CodePagePath(dataDirectory_ + kLauncherFolder));
    platform::OutputFile record(platform::CodePagePath(RecordPath()),
                                platform::OutputFile::Mode::Append);
    const std::string line = VersionText(version) + "\r\n";
    record.Write(line.data(), line.size());
    record.Commit();
}

std::string StagedLaunchers::RecordPath() const {
    return dataDirectory_ + kLauncherFolder + "\\" + kRefusedRecord;
}

std::vector<ProgramVersion> StagedLaunchers::RefusedVersions() const {
    std::vector<ProgramVersion> versions;
    const platform::FilePath path = platform::CodePagePath(RecordPath());
    std::string text;
    try {
        if (platform::FileSize(path).value_or(0) > kLongestRecord) return versions;
        text = platform::ReadFile(path);
    } catch (const platform::FileError&) {
        return versions;
    }
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find("\r\n", start), text.size());
        if (const auto version =
                ParseVersionText(std::string_view(text).substr(start, end - start))) {
            versions.push_back(*version);
        }
        start = end + 2;
    }
    return versions;
}

}  // namespace updater
