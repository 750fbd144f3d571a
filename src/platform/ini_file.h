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

    // Sets the first entry `name` of `section` to `value`, adding the entry (and the section)
    // when missing; with no value, removes that entry.
    void SetValue(const std::string& section, const std::string& name,
                  const std::optional<std::string>& value);
    // The profile's text, with CR LF line ends.
    std::string Text() const;

  private:
    struct Entry {
        std::string name;
        std::optional<std::string> value;  // none for a line without "="
        std::size_t line;
    };
    struct Section {
        std::string name;
        std::vector<Entry> entries;
        std::size_t endLine;  // the line after its header or its last entry
    };

    void Parse();
    const Section* FindSection(const std::string& name) const;

    std::vector<std::string> lines_;
    std::vector<Section> sections_;
};

}  // namespace platform
