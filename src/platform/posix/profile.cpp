#include "platform/profile.h"

#include <cerrno>
#include <fstream>

#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/posix/native_path.h"

namespace platform {

std::vector<std::string> ReadProfileEntryNames(const std::string& path,
                                               const std::string& section) {
    return IniFile::Load(NativePath(path)).EntryNames(section);
}

std::vector<ProfileEntry> ReadProfileSection(const std::string& path, const std::string& section) {
    std::vector<ProfileEntry> entries;
    for (auto& [name, value] : IniFile::Load(NativePath(path)).Entries(section)) {
        entries.push_back({std::move(name), std::move(value)});
    }
    return entries;
}

std::string ReadProfileString(const std::string& path, const std::string& section,
                              const std::string& name, const std::string& fallback) {
    return IniFile::Load(NativePath(path)).Value(section, name, fallback);
}

void WriteProfileEntry(const std::string& path, const std::string& section, const std::string& name,
                       const std::optional<std::string>& value) {
    IniFile ini = IniFile::Load(NativePath(path));
    ini.SetValue(section, name, value);
    std::ofstream out(NativePath(path), std::ios::binary | std::ios::trunc);
    out << ini.Text();
    out.flush();
    if (!out) {
        if (errno == 0) errno = EIO;
        throw LastFileError("Cannot write file", CodePagePath(path));
    }
}

}  // namespace platform
