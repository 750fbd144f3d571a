// The manifest's format, as calvenor-publish writes it and the launcher reads it: a profile (INI)
// file read by the profile service's rules (ini::IniFile stands in for the service off Windows),
// in CR LF lines:
//
//   [Version]     each entry's version: "sha256:" and its digest, or any other text, only compared
//   [Size]        each entry's size in bytes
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

namespace updater {

// The section of both manifests that maps each entry name to its version.
inline constexpr const char* kManifestSection = "Version";
// The section of a manifest that gives each entry's size in bytes.
inline constexpr const char* kSizeSection = "Size";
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

// One entry as the publisher writes it.
struct ManifestEntry {
    std::string name;
    std::string version;
    std::uint64_t size = 0;
};

// Sections kManifestSection (each entry's version) and kSizeSection (each entry's size), the
// entries in the order given.
std::string EntrySectionsText(const std::vector<ManifestEntry>& entries);

// Section kReleaseSection with the release's number and its expiry time as written.
std::string ReleaseSectionText(std::uint64_t number, const std::string& expires);

}  // namespace updater
