#include "platform/profile.h"

#include "ini/ini_file.h"
#include "platform/files.h"

namespace platform {
namespace {

// The profile at `path` as the profile service reads it: a file that is missing or cannot be
// read reads as an empty one.
ini::IniFile LoadProfile(const std::string& path) {
    const FilePath file = CodePagePath(path);
    if (KindOf(file) != FileKind::File) return ini::IniFile("");
    try {
        return ini::IniFile(ReadFile(file));
    } catch (const FileError&) {
        return ini::IniFile("");
    }
}

}  // namespace

std::vector<std::string> ReadProfileEntryNames(const std::string& path,
                                               const std::string& section) {
    return LoadProfile(path).EntryNames(section);
}

std::vector<ProfileEntry> ReadProfileSection(const std::string& path, const std::string& section) {
    std::vector<ProfileEntry> entries;
    for (auto& [name, value] : LoadProfile(path).Entries(section)) {
        entries.push_back({std::move(name), std::move(value)});
    }
    return entries;
}

}  // namespace platform
