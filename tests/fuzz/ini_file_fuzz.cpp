// Fuzzes the profile (INI) reader that stands in for the Windows profile service, with whole
// manifest files. Properties: no crash or undefined behaviour (a line "=" with its empty name,
// say); every entry of section "Version" has a name that is not empty, with no white space at its
// ends, and that Value finds with the same value; no name or value holds a line break, which
// ends a line for the profile service; and a value written back, as the update pass keeps an
// entry's installed version, reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "ini/ini_file.h"

namespace {

const std::string kSection = "Version";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool HasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ini::IniFile ini(std::string(reinterpret_cast<const char*>(data), size));
    const auto entries = ini.Entries(kSection);
    Check(ini.EntryNames(kSection).size() == entries.size(), "a name for every entry");
    for (const auto& [name, value] : entries) {
        Check(!name.empty() && !IsBlank(name.front()) && !IsBlank(name.back()),
              "a name, without white space at its ends");
        Check(!HasLineBreak(name) && !HasLineBreak(value), "no line break in a name or value");
        // The first entry of a name is the one Value answers; a later duplicate is no answer.
        const std::string found = ini.Value(kSection, name, "");
        bool first = true;
        for (const auto& [other, otherValue] : entries) {
            if (&other == &name) break;
            if (ini::ProfileNameKey(other) == ini::ProfileNameKey(name)) first = false;
        }
        if (first) Check(found == value, "Value finds the entry's value");
    }
    // Writing the value of each of the first few names back, as the update pass keeps an entry's
    // installed version when its transfer failed, must leave the value as it was.
    for (std::size_t i = 0; i < entries.size() && i < 8; ++i) {
        const std::string& name = entries[i].first;
        const std::string value = ini.Value(kSection, name, "");
        ini::IniFile copy(ini.Text());
        copy.SetValue(kSection, name, ini::ProfileValueToWrite(value));
        Check(ini::IniFile(copy.Text()).Value(kSection, name, "") == value,
              "a value written back reads back the same");
    }
    return 0;
}
