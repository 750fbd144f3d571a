// Reading profile (INI) files with the rules of the Windows profile service: section and entry
// names match without regard to case, white space around names and values is ignored, and a
// missing file reads as an empty one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Names of the entries of `section`, in file order, duplicates kept, read through a buffer of
// `bufferSize` bytes: names that do not fit are not seen.
std::vector<std::string> ReadProfileEntryNames(const std::string& path, const std::string& section,
                                               std::size_t bufferSize);

// Value of entry `name` of `section`, or `fallback` when there is none; read through a buffer
// of `bufferSize` bytes, so at most bufferSize - 1 bytes of it are seen.
std::string ReadProfileString(const std::string& path, const std::string& section,
                              const std::string& name, const std::string& fallback,
                              std::size_t bufferSize);

// Sets entry `name` of `section` to `value`, adding it where missing; with no value, removes
// the entry. A failure is not reported.
void WriteProfileEntry(const std::string& path, const std::string& section, const std::string& name,
                       const std::optional<std::string>& value);

}  // namespace platform
