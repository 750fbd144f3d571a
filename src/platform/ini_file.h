// A profile (INI) file reader with the same answers as the Windows profile service, for systems
// that do not have one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class IniFile {
public:
    // Parses the bytes of a profile file; there is no malformed input, only lines that mean
    // nothing.
    explicit IniFile(const std::string& content);

    // Reads the file at `path`; a missing or unreadable file is an empty profile.
    static IniFile Load(const std::string& path);

    std::vector<std::string> EntryNames(const std::string& section, std::size_t bufferSize) const;
    std::string Value(const std::string& section, const std::string& name,
                      const std::string& fallback, std::size_t bufferSize) const;

private:
    struct Entry {
        std::string name;
        std::optional<std::string> value;  // none for a line without "="
    };
    struct Section {
        std::string name;
        std::vector<Entry> entries;
    };

    const Section* FindSection(const std::string& name) const;

    std::vector<Section> sections_;
};

}  // namespace platform
