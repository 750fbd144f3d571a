// The manifest's format, as calvenor-publish writes it and the launcher reads it: a profile (INI)
// file read by the profile service's rules (ini::IniFile stands in for the service off Windows),
// in CR LF lines:
//
//   [Version]     each entry's version: "sha256:" and its digest, or any other text, only compared
//   [Size]        each entry's size in bytes
//   [Chunks]      the chunk index of each large entry: its digest and size (ChunkIndexReference)
//   [FineChunks]  the fine index of each large entry changed since the release before, in the
//                 same form
//   [Content]     "Paths=sha256": the server holds every entry's content at its content path
//   [Launcher]    a signed release's launcher: its version, digest and size (LauncherReference)
//   [Release]     a signed release's number and expiry time
//   [Signature]   last, the signature over every byte before it (updater/signed_manifest.h)
//
// An entry name is found in a section by the profile service's key for it (ini::ProfileNameKey),
// and only its first occurrence answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "updater/contract/version_resource.h"

namespace updater {

// The section of both manifests that maps each entry name to its version.
inline constexpr const char* kManifestSection = "Version";
// The section of a manifest that gives each entry's size in bytes.
inline constexpr const char* kSizeSection = "Size";
// The section that names the chunk index of each entry that has one (updater/contract/chunks/).
inline constexpr const char* kChunksSection = "Chunks";
// The section that names the fine index (contract/chunks/fine_index.h) of each large entry that
// changed since the release before, in the form of kChunksSection. Launchers that do not know it
// skip it.
inline constexpr const char* kFineChunksSection = "FineChunks";
// The section in which calvenor-publish says that the server holds the content of every entry
// with a digest at its content path (server_layout.h). Launchers that do not know it skip it.
inline constexpr const char* kContentSection = "Content";
inline constexpr const char* kContentPathsName = "Paths";
inline constexpr const char* kContentPathsValue = "sha256";
// The section that names the launcher of a signed release, which launchers built with
// SELF_UPDATE fetch when its version is above their own.
inline constexpr const char* kLauncherSection = "Launcher";
// The section that numbers a signed release and says until when it may be installed.
inline constexpr const char* kReleaseSection = "Release";
inline constexpr const char* kReleaseNumberName = "Number";
inline constexpr const char* kReleaseExpiresName = "Expires";
// The last section of a signed manifest.
inline constexpr const char* kSignatureSection = "Signature";

// The entries of a section, name and value, in file order.
using SectionEntries = std::vector<std::pair<std::string, std::string>>;

// The entries that answer for their names: the first occurrence of each name, by the profile
// service's key for it, in file order. A later occurrence answers nothing.
SectionEntries FirstOccurrences(SectionEntries entries);

// A whole number as a manifest's values hold it (the sizes of section kSizeSection, the release
// number): decimal digits only, no sign, at most 2^64 - 1; none for any other text.
std::optional<std::uint64_t> ParseWholeNumber(std::string_view text);

// A release number as "Number=" holds it: a whole number of at most 2^63 - 1; none for any other
// text.
std::optional<std::uint64_t> ParseReleaseNumber(std::string_view text);

// An entry's chunk index as section kChunksSection names it: "sha256:", the index's digest in 64
// lowercase hexadecimal digits, "," and its size in bytes.
struct ChunkIndexReference {
    std::string sha256;
    std::uint64_t size = 0;
};
std::string ChunkIndexReferenceText(const ChunkIndexReference& reference);
// The reference such a text names (its digits in any case, given back in lower case); none for
// any other text.
std::optional<ChunkIndexReference> ParseChunkIndexReference(std::string_view text);

// One entry as the publisher writes it.
struct ManifestEntry {
    std::string name;
    std::string version;
    std::uint64_t size = 0;
    std::optional<ChunkIndexReference> chunkIndex;
    std::optional<ChunkIndexReference> fineIndex;
};

// Sections kManifestSection (each entry's version), kSizeSection (each entry's size) and, when
// any entry has a chunk index, kChunksSection (those entries' indexes), and likewise
// kFineChunksSection for fine indexes, the entries in the order given.
std::string EntrySectionsText(const std::vector<ManifestEntry>& entries);

// Section kContentSection as calvenor-publish writes it.
std::string ContentSectionText();
// Whether the server holds content paths for the release of the manifest text `manifest`, read by
// the profile service's rules: when its section kContentSection says so, or when it was cut by a
// calvenor-publish that did not write that section yet, which a chunk index in section
// kChunksSection or a release number in section kReleaseSection shows (no other program writes
// either; the few signed releases cut before content paths existed cost a 404 and the fixed path,
// as Downloads falls back). A manifest written by any other means has none: its entries are asked
// for at their fixed paths alone.
bool ServerHasContentPaths(std::string_view manifest);

// A release's launcher as section kLauncherSection names it: "Version=a.b.c.d" (its version
// resource's), "File=sha256:<64 lowercase hexadecimal digits>" (its content path, server_layout.h)
// and "Size=<bytes>".
struct LauncherReference {
    ProgramVersion version;
    std::string sha256;
    std::uint64_t size = 0;
};
std::string LauncherSectionText(const LauncherReference& launcher);
// The launcher that the manifest text `manifest` names, read by the profile service's rules; none
// when it names none, or any of the three values is not in its form.
std::optional<LauncherReference> ReadLauncherReference(std::string_view manifest);

// Section kReleaseSection with the release's number and its expiry time as written.
std::string ReleaseSectionText(std::uint64_t number, const std::string& expires);

}  // namespace updater
