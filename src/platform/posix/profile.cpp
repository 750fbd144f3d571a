#include "platform/profile.h"

#include <fstream>

#include "platform/ini_file.h"
#include "platform/posix/native_path.h"

namespace platform {

std::vector<std::string> ReadProfileEntryNames(const std::string& path, const std::string& section,
                                               std::size_t bufferSize) {
    return IniFile::Load(NativePath(path)).EntryNames(section, bufferSize);
}

std::string ReadProfileString(const std::string& path, const std::string& section,
                              const std::string& name, const std::string& fallback,
                              std::size_t bufferSize) {
    return IniFile::Load(NativePath(path)).Value(section, name, fallback, bufferSize);
}

void WriteProfileEntry(const std::string& path, const std::string& section, const std::string& name,
                       const std::optional<std::string>& value) {
    IniFile ini = IniFile::Load(NativePath(path));
    ini.SetValue(section, name, value);
    std::ofstream(NativePath(path), std::ios::binary | std::ios::trunc) << ini.Text();
}

}  // namespace platform
