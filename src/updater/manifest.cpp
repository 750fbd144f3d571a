#include "updater/manifest.h"

#include <algorithm>
#include <unordered_set>

#include "ini/ini_file.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "updater/manifest_format.h"

namespace updater {
namespace {

// A folder that cannot be made is not reported here: it shows when a file in it is written.
void EnsureDirectory(const std::string& path) {
    try {
        platform::CreateFolder(platform::CodePagePath(path));
    } catch (const platform::FileError&) {
    }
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
    SectionEntries sizes;
    for (platform::ProfileEntry& entry : platform::ReadProfileSection(path_, kSizeSection)) {
        sizes.emplace_back(std::move(entry.name), std::move(entry.value));
    }
    for (const auto& [name, size] : FirstOccurrences(std::move(sizes))) {
        sizes_.emplace(ini::ProfileNameKey(name), ParseWholeNumber(size));
    }
    SectionEntries indexes;
    for (platform::ProfileEntry& entry : platform::ReadProfileSection(path_, kChunksSection)) {
        indexes.emplace_back(std::move(entry.name), std::move(entry.value));
    }
    for (const auto& [name, index] : FirstOccurrences(std::move(indexes))) {
        chunkIndexes_.emplace(ini::ProfileNameKey(name), ParseChunkIndexReference(index));
    }
}

std::string Manifest::Version(const std::string& name, const std::string& fallback) const {
    return FindVersion(name).value_or(fallback);
}

std::optional<std::string> Manifest::FindVersion(const std::string& name) const {
    const auto found = versions_.find(ini::ProfileNameKey(name));
    if (found == versions_.end()) return std::nullopt;
    return found->second.front();
}

bool Manifest::SetVersion(const std::string& name, const std::string& version) {
    const std::string text = ini::ProfileValueToWrite(version);
    // Checked here, before either writer: the profile service would write the line all the same.
    if (!ini::IsWritableProfileEntry(name, text)) return false;
    platform::WriteProfileEntry(path_, kManifestSection, name, text);
    const std::string key = ini::ProfileNameKey(name);
    const auto found = versions_.find(key);
    if (found == versions_.end()) {
        versions_[key].push_back(version);
    } else {
        found->second.front() = version;
    }
    return true;
}

void Manifest::RemoveVersion(const std::string& name) {
    platform::WriteProfileEntry(path_, kManifestSection, name, std::nullopt);
    const auto found = versions_.find(ini::ProfileNameKey(name));
    if (found == versions_.end()) return;
    found->second.pop_front();
    if (found->second.empty()) versions_.erase(found);
}

std::optional<std::uint64_t> Manifest::Size(const std::string& name) const {
    const auto found = sizes_.find(ini::ProfileNameKey(name));
    return found == sizes_.end() ? std::nullopt : found->second;
}

std::optional<ChunkIndexReference> Manifest::ChunkIndex(const std::string& name) const {
    const auto found = chunkIndexes_.find(ini::ProfileNameKey(name));
    return found == chunkIndexes_.end() ? std::nullopt : found->second;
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
      installed_(dataDirectory + kInstalledManifestName) {}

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
    // Set where the name first stands: that occurrence hides any later duplicate.
    const auto installed = installed_.FindVersion(name);
    if (installed && new_.SetVersion(name, *installed)) return;
    // Removing the first occurrence would uncover the next: every one goes.
    while (new_.FindVersion(name)) new_.RemoveVersion(name);
}

void Manifests::KeepInstalledVersionsOfOthers(const std::vector<std::string>& looked) {
    for (const std::string& name : new_.NamesOtherThan(looked)) KeepInstalledVersion(name);
}

void RotateManifests(const std::string& dataDirectory) {
    platform::ReplaceFileAtomically(platform::CodePagePath(dataDirectory + kNewManifestName),
                                    platform::CodePagePath(dataDirectory + kInstalledManifestName));
}

}  // namespace updater
