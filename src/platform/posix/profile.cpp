#include "platform/profile.h"

#include <cerrno>
#include <fstream>

#include "ini/ini_file.h"
#include "platform/files.h"
#include "platform/posix/native_path.h"

namespace platform {

std::vector<std::string> ReadProfileEntryNames(const std::string& path,
                                               const std::string& section) {
    return ini::IniFile::Load(NativePath(path)).EntryNames(section);
}

std::vector<ProfileEntry> ReadProfileSection(const std::string& path, const std::string& section) {
    std::vector<ProfileEntry> entries;
    for (auto& [name, value] : ini::IniFile::Load(NativePath(path)).Entries(section)) {
        entries.push_back({std::move(name), std::move(value)});
    }
    return entries;
}

void WriteProfileEntry(const std::string& path, const std::string& section, const std::string& name,
                       const std::optional<std::string>& value) {
    ini::IniFile profile = ini::IniFile::Load(NativePath(path));
    if (!profile.SetValue(section, name, value)) {
        throw FileError("Cannot write file \"" + CodePagePath(path).Utf8() + "\". The entry \"" +
                        name + "\" would not read back as written");
    }
    std::ofstream out(NativePath(path), std::ios::binary | std::ios::trunc);
    out << profile.Text();
    out.flush();
    if (!out) {
        if (errno == 0) errno = EIO;
        throw LastFileError("Cannot write file", CodePagePath(path));
    }
}

}  // namespace platform
