// A profile (INI) file reader with the same answers as the Windows profile service, for systems
// that do not have one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ini {

// White space around a profile name or value removed, as the profile service reads them: the C
// locale's white space plus the DOS end-of-file mark.
std::string TrimProfileText(const std::string& text);
// One pair of matching quotes taken off a value, as the profile service's per-entry read does.
std::string UnquoteProfileValue(const std::string& value);
// The text to write for `value` so that reading it answers `value` again: in quotes where white
// space at its ends or a pair of quotes around it would otherwise be taken off.
std::string ProfileValueToWrite(const std::string& value);
// True when the line `name` + "=" + `text` reads back as the entry `name` with the value that
// `text` is written for (ProfileValueToWrite): its name, trimmed, is not empty, holds no "=" and
// does not start with ";" (a comment), neither holds a line break, and the line is not taken
// for a section header (one that starts with "[" and holds "]", as "[x=1]" does). The profile
// service writes such a line all the same, and every later entry of the section then drops out.
bool IsWritableProfileEntry(const std::string& name, const std::string& text);
// The form under which the profile service looks a name up: white space around it removed,
// ASCII letters folded (double-byte characters and other letters are left alone). Two names are
// the same entry exactly when their keys are equal.
std::string ProfileNameKey(const std::string& name);

class IniFile {
  public:
    // Parses the bytes of a profile file; there is no malformed input, only lines that mean
    // nothing.
    explicit IniFile(const std::string& content);

    // Names of the entries of `section` that have a value and a name, comments left out.
    std::vector<std::string> EntryNames(const std::string& section) const;
    // Those entries with their values, in the form Value() answers them.
    std::vector<std::pair<std::string, std::string>> Entries(const std::string& section) const;
    // The first entry `name` of `section`, or `fallback` (trimmed) when there is none.
    std::string Value(const std::string& section, const std::string& name,
                      const std::string& fallback) const;

    // Sets the first entry `name` of `section` to `value`, adding the entry (and the section)
    // when missing; with no value, removes that entry. Returns false, and changes nothing, when
    // the entry is not writable (IsWritableProfileEntry).
    [[nodiscard]] bool SetValue(const std::string& section, const std::string& name,
                                const std::optional<std::string>& value);
    // Gives each entry of `values` (a name and its value, or none) its value in `section` in one
    // pass over the file, however many there are: the first occurrence of the name takes the
    // value (added at the section's end, the section at the file's end, where there is none)
    // and every later occurrence goes, so that every reader answers that value; with no value,
    // every occurrence goes. Of two changes of one name the later counts. Returns false, and
    // changes nothing, when any entry is not writable (IsWritableProfileEntry).
    [[nodiscard]] bool SetValues(
        const std::string& section,
        const std::vector<std::pair<std::string, std::optional<std::string>>>& values);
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

}  // namespace ini
