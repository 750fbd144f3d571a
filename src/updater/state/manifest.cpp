#include "updater/state/manifest.h"

#include <algorithm>
#include <unordered_set>

#include "ini/ini_file.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "updater/contract/manifest_format.h"

namespace updater {
namespace {

// A folder that cannot be made is not reported here: it shows when a file in it is written.
void EnsureDirectory(const std::string& path) {
    try {
        platform::CreateFolder(platform::CodePagePath(path));
    } catch (const platform::FileError&) {
    }
}

// The first value of the name among `occurrences`; none when it has none.
template <typename Occurrences>
std::optional<std::string> FirstOf(const Occurrences& occurrences, const std::string& name) {
    const auto found = occurrences.find(ini::ProfileNameKey(name));
    if (found == occurrences.end()) return std::nullopt;
    return found->second.front();
}

// The text to write for `value` of the entry `name`, so that it reads back the same; none where
// there is no value or it cannot be written so.
std::optional<std::string> WritableText(const std::string& name,
                                        const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::string text = ini::ProfileValueToWrite(*value);
    if (!ini::IsWritableProfileEntry(name, text)) return std::nullopt;
    return text;
}

// Gives the name the value that `text` is written for (none: no value) in one section, in
// memory and among the section's `changes`.
template <typename Occurrences, typename Changes>
void Change(Occurrences& occurrences, Changes& changes, const std::string& name,
            const std::optional<std::string>& value, std::optional<std::string> text) {
    const std::string key = ini::ProfileNameKey(name);
    if (text) {
        occurrences[key] = {*value};
    } else {
        occurrences.erase(key);
    }
    changes.emplace_back(name, std::move(text));
}

}  // namespace

std::optional<std::string> ReadManifestFile(const platform::FilePath& path, std::uint64_t limit) {
    constexpr std::uint64_t kBlock = 64 * 1024;
    platform::InputFile file(path);
    std::string bytes;
    // One byte beyond the limit tells a file that is too long from one that just fits.
    for (std::uint64_t wanted = limit + 1; wanted > 0;) {
        const std::size_t start = bytes.size();
        bytes.resize(start + static_cast<std::size_t>(std::min(wanted, kBlock)));
        const std::size_t got = file.Read(bytes.data() + start, bytes.size() - start);
        bytes.resize(start + got);
        if (got == 0) return bytes;
        wanted -= got;
    }
    return std::nullopt;
}

std::string DataDirectoryPath() { return platform::GetEnvironmentText("AppData") + "\\Calvenor\\"; }

void PrepareDataDirectory(const std::string& dataDirectory) {
    EnsureDirectory(dataDirectory);
    EnsureDirectory(dataDirectory + kPictureFolder + "\\");
}

Manifest::Manifest(std::string path)
    : path_(std::move(path)), names_(platform::ReadProfileEntryNames(path_, kManifestSection)) {
    for (platform::ProfileEntry& entry : platform::ReadProfileSection(path_, kManifestSection)) {
        versions_[ini::ProfileNameKey(entry.name)].push_back(std::move(entry.value));
        sectionNames_.push_back(std::move(entry.name));
    }
    for (platform::ProfileEntry& entry : platform::ReadProfileSection(path_, kSizeSection)) {
        sizes_[ini::ProfileNameKey(entry.name)].push_back(std::move(entry.value));
    }
    for (platform::ProfileEntry& entry : platform::ReadProfileSection(path_, kChunksSection)) {
        chunkIndexes_[ini::ProfileNameKey(entry.name)].push_back(std::move(entry.value));
    }
    for (platform::ProfileEntry& entry : platform::ReadProfileSection(path_, kFineChunksSection)) {
        fineIndexes_[ini::ProfileNameKey(entry.name)].push_back(std::move(entry.value));
    }
}

std::string Manifest::Version(const std::string& name, const std::string& fallback) const {
    return FindVersion(name).value_or(fallback);
}

std::optional<std::string> Manifest::FindVersion(const std::string& name) const {
    return FirstOf(versions_, name);
}

std::optional<std::uint64_t> Manifest::Size(const std::string& name) const {
    const std::optional<std::string> size = FirstOf(sizes_, name);
    return size ? ParseWholeNumber(*size) : std::nullopt;
}

std::optional<ChunkIndexReference> Manifest::ChunkIndex(const std::string& name) const {
    const std::optional<std::string> index = FirstOf(chunkIndexes_, name);
    return index ? ParseChunkIndexReference(*index) : std::nullopt;
}

std::optional<ChunkIndexReference> Manifest::FineIndex(const std::string& name) const {
    const std::optional<std::string> index = FirstOf(fineIndexes_, name);
    return index ? ParseChunkIndexReference(*index) : std::nullopt;
}

EntryFacts Manifest::Facts(const std::string& name) const {
    return {FirstOf(versions_, name), FirstOf(sizes_, name), FirstOf(chunkIndexes_, name)};
}

void Manifest::SetFacts(const std::string& name, const EntryFacts& facts) {
    std::optional<std::string> version = WritableText(name, facts.version);
    // An entry without a version is not installed: nothing else of it is stated either.
    const EntryFacts stated = version ? facts : EntryFacts();
    Change(versions_, versionChanges_, name, stated.version, std::move(version));
    Change(sizes_, sizeChanges_, name, stated.size, WritableText(name, stated.size));
    Change(chunkIndexes_, chunkIndexChanges_, name, stated.chunkIndex,
           WritableText(name, stated.chunkIndex));
}

std::string Manifest::Text() const {
    const platform::FilePath path = platform::CodePagePath(path_);
    ini::IniFile file(platform::KindOf(path) == platform::FileKind::Missing
                          ? std::string()
                          : platform::ReadFile(path));
    // Every value was checked when its change was made.
    const bool written = file.SetValues(kManifestSection, versionChanges_) &&
                         file.SetValues(kSizeSection, sizeChanges_) &&
                         file.SetValues(kChunksSection, chunkIndexChanges_);
    if (!written) throw platform::FileError("Cannot write file \"" + path.Utf8() + "\"");
    return file.Text();
}

std::vector<std::string> Manifest::NamesOtherThan(const std::vector<std::string>& names) const {
    std::unordered_set<std::string> seen;
    for (const std::string& name : names) seen.insert(ini::ProfileNameKey(name));
    std::vector<std::string> others;
    for (const std::string& name : sectionNames_) {
        if (seen.insert(ini::ProfileNameKey(name)).second) others.push_back(name);
    }
    return others;
}

Manifests::Manifests(const std::string& dataDirectory)
    : dataDirectory_(dataDirectory),
      new_(dataDirectory + kNewManifestName),
      installed_(dataDirectory + kInstalledManifestName) {
    const platform::FilePath replaced =
        platform::CodePagePath(dataDirectory + kReplacedEntriesName);
    if (platform::KindOf(replaced) == platform::FileKind::Missing) return;
    // A line cut by a power cut names at worst an entry that was not replaced: it is fetched
    // again.
    const std::string names = platform::ReadFile(replaced);
    for (std::size_t start = 0; start < names.size();) {
        std::size_t end = names.find_first_of("\r\n", start);
        if (end == std::string::npos) end = names.size();
        if (end > start) installed_.SetFacts(names.substr(start, end - start), {});
        start = end + 1;
    }
}

bool Manifests::EntryIsStale(const std::string& name) const {
    if (new_.Version(name, "0.0000") != installed_.Version(name, "")) return true;
    const platform::FilePath path = platform::CodePagePath(dataDirectory_ + name);
    // A copy cut short by a crash, emptied by a tool or half taken by a virus scanner keeps its
    // version but not its size: where the manifest gives the size, it is fetched again rather
    // than kept for ever. The one look at the file is then its size (a missing file and a folder
    // have none), nothing read.
    if (const std::optional<std::uint64_t> size = new_.Size(name)) {
        return platform::FileSize(path) != size;
    }
    const platform::FileKind kind = platform::KindOf(path);
    return kind == platform::FileKind::Missing || kind == platform::FileKind::Folder;
}

void Manifests::KeepInstalledVersion(const std::string& name) {
    new_.SetFacts(name, installed_.Facts(name));
}

void Manifests::KeepInstalledVersionsOfOthers(const std::vector<std::string>& looked) {
    for (const std::string& name : new_.NamesOtherThan(looked)) KeepInstalledVersion(name);
}

void Manifests::NoteReplacing(const std::string& name) {
    platform::OutputFile file(platform::CodePagePath(dataDirectory_ + kReplacedEntriesName),
                              platform::OutputFile::Mode::Append);
    const std::string line = name + "\r\n";
    file.Write(line.data(), line.size());
    file.Commit();
}

void Manifests::Install() {
    const platform::FilePath fresh = platform::CodePagePath(dataDirectory_ + kNewManifestName);
    if (platform::KindOf(fresh) != platform::FileKind::File) return;
    const platform::FilePath installed =
        platform::CodePagePath(dataDirectory_ + kInstalledManifestName);
    try {
        const std::string text = new_.Text();
        platform::FileReplacement replacement(
            installed, platform::CodePagePath(installed.Text() + kPartialSuffix),
            platform::OutputFile::Mode::Truncate);
        replacement.File().Write(text.data(), text.size());
        replacement.Commit("Cannot replace file");
    } catch (const platform::FileError&) {
        return;
    }
    platform::RemoveFileQuietly(platform::CodePagePath(dataDirectory_ + kReplacedEntriesName));
    platform::RemoveFileQuietly(fresh);
}

}  // namespace updater
