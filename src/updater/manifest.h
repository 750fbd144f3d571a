// The data directory and its two version manifests: the new one (kNewManifestName), fetched from
// the update server on every run, and the installed one (kInstalledManifestName), left by the
// last completed run. Both are profile files whose section kManifestSection maps each entry name
// to its version text.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/files.h"
#include "updater/limits.h"
#include "updater/manifest_format.h"
#include "updater/server_layout.h"

namespace updater {

// "%AppData%\Calvenor\", the variable used as it is; "\Calvenor\" when it is not set.
std::string DataDirectoryPath();

// The bytes of the manifest file at `path`, read no further than one byte beyond `limit`; none
// when it holds more than `limit` bytes. Throws platform::FileError when it cannot be read.
std::optional<std::string> ReadManifestFile(const platform::FilePath& path,
                                            std::uint64_t limit = kManifestSizeLimit);

// Creates the data directory and its subfolder kPictureFolder where they are not folders yet.
// Failures are silent: they surface when a file in the folder is written.
void PrepareDataDirectory(const std::string& dataDirectory);

// One manifest file's section of versions, read once when the object is made: a pass asks about
// thousands of entries, and the file does not change under it but through SetVersion. Reading
// never fails: a missing or unreadable file has no entries. Names and values are read whole.
class Manifest {
  public:
    explicit Manifest(std::string path);

    // Entry names of the section, in file order, duplicates kept.
    const std::vector<std::string>& EntryNames() const { return names_; }
    // The entry's version, or `fallback` when it has none.
    std::string Version(const std::string& name, const std::string& fallback) const;
    // The entry's version, or none when the manifest has no such entry.
    std::optional<std::string> FindVersion(const std::string& name) const;
    // The entry's size in bytes from section kSizeSection (its first occurrence, as the profile
    // service answers), or none when it has none or its value is not a whole number.
    std::optional<std::uint64_t> Size(const std::string& name) const;
    // The entry's chunk index from section kChunksSection (its first occurrence), or none when it
    // has none or its value is not such a reference.
    std::optional<ChunkIndexReference> ChunkIndex(const std::string& name) const;
    // Sets the version of the entry's first occurrence in the file. Returns false, and changes
    // nothing, when the entry cannot be written as a line that reads back as that entry with that
    // version (ini::IsWritableProfileEntry: a name starting with "[" and a version holding "]"
    // would make a section header). Throws platform::FileError when the file cannot be written.
    [[nodiscard]] bool SetVersion(const std::string& name, const std::string& version);
    // Removes the entry's first occurrence from the file. Throws platform::FileError when the
    // file cannot be written.
    void RemoveVersion(const std::string& name);
    // Names of the section that are none of `names`, one of each, as a second, independent
    // read of the file lists them.
    std::vector<std::string> NamesOtherThan(const std::vector<std::string>& names) const;

  private:
    std::string path_;
    std::vector<std::string> names_;
    // The values of every occurrence of each entry, in file order, by the profile service's key
    // for its name; the first is the one the service answers.
    std::unordered_map<std::string, std::deque<std::string>> versions_;
    // The size of each entry of section kSizeSection, by the same key, from its first
    // occurrence; none where that is not a whole number.
    std::unordered_map<std::string, std::optional<std::uint64_t>> sizes_;
    // The chunk index of each entry of section kChunksSection, by the same key, alike.
    std::unordered_map<std::string, std::optional<ChunkIndexReference>> chunkIndexes_;
    // Every name of the section, as the section read lists them.
    std::vector<std::string> sectionNames_;
};

// The data directory with the new and the installed manifest, as the update pass sees them.
class Manifests {
  public:
    explicit Manifests(const std::string& dataDirectory);

    const Manifest& New() const { return new_; }
    const Manifest& Installed() const { return installed_; }

    // True when the entry's file must be fetched: it is missing (a folder does not count), or
    // its version in the new manifest ("0.0000" when absent) differs byte for byte from its
    // version in the installed one ("" when absent).
    bool EntryIsStale(const std::string& name) const;

    // Gives the entry in the new manifest the version the installed one has (or none), every
    // occurrence of its name, so that an entry whose file could not be fetched is not marked
    // installed by the rotation and is fetched again next time. An installed version that cannot
    // be written for the name is as none: the entry is removed.
    void KeepInstalledVersion(const std::string& name);

    // Keeps the installed version of every entry of the new manifest that is not among
    // `looked`, the names the pass looked at: the rotation must never record as installed a file
    // that nobody checked.
    void KeepInstalledVersionsOfOthers(const std::vector<std::string>& looked);

  private:
    std::string dataDirectory_;
    Manifest new_;
    Manifest installed_;
};

// Makes the new manifest the installed one. The replacement is a single atomic step, so a
// crash never leaves the data directory without an installed manifest; with no new manifest
// the installed one stays as it is. Failures are not reported.
void RotateManifests(const std::string& dataDirectory);

}  // namespace updater
