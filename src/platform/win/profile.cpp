#include "platform/profile.h"

#include <windows.h>

namespace platform {

std::vector<std::string> ReadProfileEntryNames(const std::string& path, const std::string& section,
                                               std::size_t bufferSize) {
    std::string buffer(bufferSize, '\0');
    const DWORD length = GetPrivateProfileStringA(section.c_str(), nullptr, "", buffer.data(),
                                                  static_cast<DWORD>(bufferSize), path.c_str());
    // The names stand one after another, each ended by a NUL; an empty name ends the list.
    std::vector<std::string> names;
    for (std::size_t pos = 0; pos < length && buffer[pos] != '\0';) {
        const std::size_t end = buffer.find('\0', pos);
        names.push_back(buffer.substr(pos, end - pos));
        pos = end + 1;
    }
    return names;
}

std::string ReadProfileString(const std::string& path, const std::string& section,
                              const std::string& name, const std::string& fallback,
                              std::size_t bufferSize) {
    std::string buffer(bufferSize, '\0');
    const DWORD length =
        GetPrivateProfileStringA(section.c_str(), name.c_str(), fallback.c_str(), buffer.data(),
                                 static_cast<DWORD>(bufferSize), path.c_str());
    buffer.resize(length);
    return buffer;
}

void WriteProfileEntry(const std::string& path, const std::string& section, const std::string& name,
                       const std::optional<std::string>& value) {
    WritePrivateProfileStringA(section.c_str(), name.c_str(), value ? value->c_str() : nullptr,
                               path.c_str());
}

}  // namespace platform
