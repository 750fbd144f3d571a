#include "platform/profile.h"

#include <windows.h>

#include "ini/ini_file.h"
#include "platform/files.h"
#include "platform/win/profile.h"
#include "platform/win/text.h"

namespace platform {
namespace {

// The largest answer asked for: far beyond any manifest, well inside what a DWORD counts.
constexpr std::size_t kLargestBuffer = std::size_t{1} << 30;

// Asks the profile service through `read(buffer, size)` with ever larger buffers while its
// answer comes back `cutMark` characters short of the buffer's size, the service's sign of an
// answer that did not fit; returns the whole answer.
template <typename Text, typename Read>
Text ReadWhole(const std::string& path, std::size_t size, DWORD cutMark, Read read) {
    for (;; size *= 2) {
        Text buffer(size, '\0');
        const DWORD length = read(buffer.data(), static_cast<DWORD>(size));
        if (length + cutMark < size) {
            buffer.resize(length);
            return buffer;
        }
        if (size >= kLargestBuffer)
            throw FileError("Profile \"" + AnsiToUtf8(path) + "\" is too large");
    }
}

// The NUL-separated strings of a list answer, in the system code page. The list is read in
// UTF-16: the 8-bit answer ends at the first empty string, so an entry with an empty name would
// hide every entry after it. Empty strings are skipped.
std::vector<std::string> SplitList(const std::wstring& list) {
    std::vector<std::string> items;
    for (std::size_t pos = 0; pos < list.size();) {
        std::size_t end = list.find(L'\0', pos);
        if (end == std::wstring::npos) end = list.size();
        if (end > pos) items.push_back(FromWide(list.substr(pos, end - pos), CP_ACP));
        pos = end + 1;
    }
    return items;
}

}  // namespace

std::vector<std::string> ReadProfileEntryNames(const std::string& path,
                                               const std::string& section) {
    const std::wstring wideSection = ToWide(section, CP_ACP);
    const std::wstring widePath = ToWide(path, CP_ACP);
    return SplitList(ReadWhole<std::wstring>(path, 16384, 2, [&](wchar_t* buffer, DWORD size) {
        return GetPrivateProfileStringW(wideSection.c_str(), nullptr, L"", buffer, size,
                                        widePath.c_str());
    }));
}

std::vector<ProfileEntry> ReadProfileSection(const std::string& path, const std::string& section) {
    const std::vector<std::string> lines =
        SplitList(ReadWhole<std::wstring>(path, 65536, 2, [&](wchar_t* buffer, DWORD size) {
            return GetPrivateProfileSectionW(ToWide(section, CP_ACP).c_str(), buffer, size,
                                             ToWide(path, CP_ACP).c_str());
        }));
    // The lines come as stored, "name=value"; comments and lines without "=" are not entries.
    std::vector<ProfileEntry> entries;
    for (const std::string& line : lines) {
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos || line.front() == ';') continue;
        std::string name = ini::TrimProfileText(line.substr(0, equals));
        if (name.empty()) continue;
        entries.push_back({std::move(name), ini::UnquoteProfileValue(
                                                ini::TrimProfileText(line.substr(equals + 1)))});
    }
    return entries;
}

std::string ReadProfileString(const std::string& path, const std::string& section,
                              const std::string& name, const std::string& fallback) {
    return ReadWhole<std::string>(path, 2048, 1, [&](char* buffer, DWORD size) {
        return GetPrivateProfileStringA(section.c_str(), name.c_str(), fallback.c_str(), buffer,
                                        size, path.c_str());
    });
}

}  // namespace platform
