#include "updater/contract/manifest_format.h"

#include <limits>
#include <unordered_set>
#include <utility>

#include "ini/ini_file.h"
#include "text/decimal.h"
#include "updater/contract/server_layout.h"

namespace updater {
namespace {

std::string Header(const char* section) { return std::string("[") + section + "]\r\n"; }

std::string Line(const std::string& name, const std::string& value) {
    return name + "=" + value + "\r\n";
}

}  // namespace

SectionEntries FirstOccurrences(SectionEntries entries) {
    std::unordered_set<std::string> seen;
    SectionEntries first;
    for (auto& entry : entries) {
        if (seen.insert(ini::ProfileNameKey(entry.first)).second) {
            first.push_back(std::move(entry));
        }
    }
    return first;
}

std::optional<std::uint64_t> ParseWholeNumber(std::string_view text) {
    return decimal::ReadNumber(text);
}

std::optional<std::uint64_t> ParseReleaseNumber(std::string_view text) {
    return decimal::ReadNumber(text, std::numeric_limits<std::int64_t>::max());
}

std::string ChunkIndexReferenceText(const ChunkIndexReference& reference) {
    return std::string(kContentDigestPrefix) + reference.sha256 + "," +
           std::to_string(reference.size);
}

std::optional<ChunkIndexReference> ParseChunkIndexReference(std::string_view text) {
    const std::size_t comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    std::optional<std::string> digest = ContentDigestOf(std::string(text.substr(0, comma)));
    const std::optional<std::uint64_t> size = decimal::ReadNumber(text.substr(comma + 1));
    if (!digest || !size) return std::nullopt;
    return ChunkIndexReference{std::move(*digest), *size};
}

std::string EntrySectionsText(const std::vector<ManifestEntry>& entries) {
    std::string text = Header(kManifestSection);
    for (const ManifestEntry& entry : entries) text += Line(entry.name, entry.version);
    text += Header(kSizeSection);
    for (const ManifestEntry& entry : entries) text += Line(entry.name, std::to_string(entry.size));
    std::string chunks;
    for (const ManifestEntry& entry : entries) {
        if (entry.chunkIndex)
            chunks += Line(entry.name, ChunkIndexReferenceText(*entry.chunkIndex));
    }
    if (!chunks.empty()) text += Header(kChunksSection) + chunks;
    std::string fine;
    for (const ManifestEntry& entry : entries) {
        if (entry.fineIndex) fine += Line(entry.name, ChunkIndexReferenceText(*entry.fineIndex));
    }
    if (!fine.empty()) text += Header(kFineChunksSection) + fine;
    return text;
}

std::string ContentSectionText() {
    return Header(kContentSection) + Line(kContentPathsName, kContentPathsValue);
}

bool ServerHasContentPaths(std::string_view manifest) {
    const ini::IniFile file{std::string(manifest)};
    if (file.Value(kContentSection, kContentPathsName, "") == kContentPathsValue) return true;
    for (const auto& [name, value] : file.Entries(kChunksSection)) {
        if (ParseChunkIndexReference(value)) return true;
    }
    return ParseReleaseNumber(file.Value(kReleaseSection, kReleaseNumberName, "")).has_value();
}

std::string LauncherSectionText(const LauncherReference& launcher) {
    return Header(kLauncherSection) + Line("Version", VersionText(launcher.version)) +
           Line("File", std::string(kContentDigestPrefix) + launcher.sha256) +
           Line("Size", std::to_string(launcher.size));
}

std::optional<LauncherReference> ReadLauncherReference(std::string_view manifest) {
    const ini::IniFile file{std::string(manifest)};
    const std::optional<ProgramVersion> version =
        ParseVersionText(file.Value(kLauncherSection, "Version", ""));
    std::optional<std::string> digest = ContentDigestOf(file.Value(kLauncherSection, "File", ""));
    const std::optional<std::uint64_t> size =
        ParseWholeNumber(file.Value(kLauncherSection, "Size", ""));
    if (!version || !digest || !size) return std::nullopt;
    return LauncherReference{*version, std::move(*digest), *size};
}

std::string ReleaseSectionText(std::uint64_t number, const std::string& expires) {
    return Header(kReleaseSection) + Line(kReleaseNumberName, std::to_string(number)) +
           Line(kReleaseExpiresName, expires);
}

}  // namespace updater
