// Reading profile (INI) files with the rules of the Windows profile service: section and entry
// names match without regard to case, white space around names and values is ignored, and a
// missing file reads as an empty one. Every answer is read whole, however long it is.
#pragma once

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

}  // namespace platform
