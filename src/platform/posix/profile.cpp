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

void WriteProfileEntry(const std::string& path, const std::string& section, const std::string& name,
                       const std::optional<std::string>& value) {
    ini::IniFile profile = LoadProfile(path);
    if (!profile.SetValue(section, name, value)) {
        throw FileError("Cannot write file \"" + CodePagePath(path).Utf8() + "\". The entry \"" +
                        name + "\" would not read back as written");
    }
    // Rewritten in place, as the profile service does.
    OutputFile out(CodePagePath(path), OutputFile::Mode::Truncate);
    const std::string text = profile.Text();
    out.Write(text.data(), text.size());
    out.Commit();
}

}  // namespace platform
