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
#include "updater/contract/manifest_format.h"
#include "updater/contract/server_layout.h"
#include "updater/limits.h"

namespace updater {

// The file of the data directory that names the entries whose files a pass has replaced since
// the last rotation, one name a line. No entry can have its name: a name that starts with "["
// and holds "]" would read as a section header, and is refused.
inline constexpr const char* kReplacedEntriesName = "[replaced]";

// "%AppData%\Calvenor\", the variable used as it is; "\Calvenor\" when it is not set.
std::string DataDirectoryPath();

// The bytes of the manifest file at `path`, read no further than one byte beyond `limit`; none
// when it holds more than `limit` bytes. Throws platform::FileError when it cannot be read.
std::optional<std::string> ReadManifestFile(const platform::FilePath& path,
                                            std::uint64_t limit = kManifestSizeLimit);

// Creates the data directory and its subfolder kPictureFolder where they are not folders yet.
// Failures are silent: they surface when a file in the folder is written.
void PrepareDataDirectory(const std::string& dataDirectory);

// What a manifest states of one entry, in each section that gives a value for every entry:
// its version (kManifestSection), size (kSizeSection) and chunk index (kChunksSection), as the
// profile service answers the first occurrence of its name; none where the section has none.
// An installed manifest states them of one release for every entry.
struct EntryFacts {
    std::optional<std::string> version;
    std::optional<std::string> size;
    std::optional<std::string> chunkIndex;
};

// One manifest file's sections of entries, read once when the object is made: a pass asks about
// thousands of entries, and the file does not change under it. Changes (SetFacts) are made in
// memory, and Text() gives the file with them. Reading never fails: a missing or unreadable file
// has no entries. Names and values are read whole.
class Manifest {
  public:
    explicit Manifest(std::string path);

    // Entry names of the section, in file order, duplicates kept.
    const std::vector<std::string>& EntryNames() const { return names_; }
    // The entry's version, or `fallback` when it has none.
    std::string Version(const std::string& name, const std::string& fallback) const;
    // The entry's version, or none when the manifest has no such entry.
    std::optional<std::string> FindVersion(const std::string& name) const;
    // The entry's size in bytes from section kSizeSection, or none when it has none or its
    // value is not a whole number.
    std::optional<std::uint64_t> Size(const std::string& name) const;
    // The entry's chunk index from section kChunksSection, or none when it has none or its
    // value is not such a reference.
    std::optional<ChunkIndexReference> ChunkIndex(const std::string& name) const;
    // The entry's fine index from section kFineChunksSection, in the same way. Only a new
    // manifest's is used: the installed manifest keeps the section as the release wrote it.
    std::optional<ChunkIndexReference> FineIndex(const std::string& name) const;
    // What the manifest states of the entry.
    EntryFacts Facts(const std::string& name) const;
    // Makes the manifest state `facts` of the entry, each section's first occurrence of the name
    // taking the value and every later one going, or every one going where `facts` has none. A
    // value that cannot be written as a line that reads back as that entry with that value
    // (ini::IsWritableProfileEntry: a name starting with "[" and a version holding "]" would make
    // a section header) counts as none; without a version, the entry has no other value either.
    void SetFacts(const std::string& name, const EntryFacts& facts);
    // The file's text with the changes made; the file itself is not changed. Throws
    // platform::FileError when it cannot be read.
    std::string Text() const;
    // Names of the section that are none of `names`, one of each, as a second, independent
    // read of the file lists them.
    std::vector<std::string> NamesOtherThan(const std::vector<std::string>& names) const;

  private:
    // The values of every occurrence of each entry of a section, in file order, by the profile
    // service's key for its name; the first is the one the service answers.
    using Occurrences = std::unordered_map<std::string, std::deque<std::string>>;
    // The changes of one section, in the order made.
    using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

    std::string path_;
    std::vector<std::string> names_;
    Occurrences versions_;
    Occurrences sizes_;
    Occurrences chunkIndexes_;
    Occurrences fineIndexes_;
    Changes versionChanges_;
    Changes sizeChanges_;
    Changes chunkIndexChanges_;
    // Every name of the section, as the section read lists them.
    std::vector<std::string> sectionNames_;
};

// The data directory with the new and the installed manifest, as the update pass sees them.
//
// A file replaced in a pass is recorded as installed only by the rotation that ends a completed
// or stopped pass. So that a pass that ends otherwise (killed, abandoned, the main application
// refused) never leaves a file recorded with a version it does not have, the name of each entry
// is noted in the data directory's kReplacedEntriesName, written through to the disk, before its
// file is replaced (NoteReplacing). Until a rotation has recorded what is installed, every entry
// named there counts as not installed: it is stale, and is fetched again.
class Manifests {
  public:
    // Throws platform::FileError when the names of replaced entries cannot be read.
    explicit Manifests(const std::string& dataDirectory);

    const Manifest& New() const { return new_; }
    const Manifest& Installed() const { return installed_; }

    // True when the entry's file must be fetched: it is missing (a folder does not count), its
    // version in the new manifest ("0.0000" when absent) differs byte for byte from its version
    // in the installed one ("" when absent), or the new manifest gives its size (section
    // kSizeSection) and the file has another.
    bool EntryIsStale(const std::string& name) const;

    // Makes the new manifest state of the entry what the installed one states (nothing when it
    // has none), so that an entry whose file could not be fetched is not marked installed by the
    // rotation, keeps every fact of the release its file is from, and is fetched again next
    // time.
    void KeepInstalledVersion(const std::string& name);

    // Keeps the installed version of every entry of the new manifest that is not among
    // `looked`, the names the pass looked at: the rotation must never record as installed a file
    // that nobody checked.
    void KeepInstalledVersionsOfOthers(const std::vector<std::string>& looked);

    // Notes, through to the disk, that the file of the entry is about to be replaced. Throws
    // platform::FileError.
    void NoteReplacing(const std::string& name);

    // Makes the new manifest, with the changes made, the installed one: its text is written
    // through to the disk beside the installed manifest and then takes its place in one step, so
    // that neither a crash nor a power cut leaves the data directory without a whole installed
    // manifest; the new manifest and the names of replaced entries go after. Failures are not
    // reported: the installed manifest then stays as it was.
    void Install();

  private:
    std::string dataDirectory_;
    Manifest new_;
    Manifest installed_;
};

}  // namespace updater
