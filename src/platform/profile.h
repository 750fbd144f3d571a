// Reading profile (INI) files with the rules of the Windows profile service: section and entry
// names match without regard to case, white space around names and values is ignored, and a
// missing file reads as an empty one. Every answer is read whole, however long it is.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// One entry of a section: its name, and its value as the profile service answers for that name
// (white space around it removed, one pair of matching quotes around it taken off).
struct ProfileEntry {
    std::string name;
    std::string value;
};

// Names of the entries of `section` that have a value, in file order, duplicates kept. An entry
// with an empty name is left out.
std::vector<std::string> ReadProfileEntryNames(const std::string& path, const std::string& section);

// The entries of `section` with their values, in file order, duplicates kept; the same entries
// as ReadProfileEntryNames lists. One read of the file for the whole section.
std::vector<ProfileEntry> ReadProfileSection(const std::string& path, const std::string& section);

// Sets the first entry `name` of `section` to `value`, adding it where missing; with no value,
// removes that entry. Throws FileError when the file cannot be written, and when the entry is not
// writable (ini::IsWritableProfileEntry): the profile service itself would write a line that
// reads back as something else, a section header say, and the file is left as it was.
void WriteProfileEntry(const std::string& path, const std::string& section, const std::string& name,
                       const std::optional<std::string>& value);

}  // namespace platform
