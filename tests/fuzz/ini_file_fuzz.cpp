// Fuzzes the profile (INI) reader that stands in for the Windows profile service, with whole
// manifest files, and its writer. Properties: no crash or undefined behaviour (a line "=" with its
// empty name, say); every entry of section "Version" has a name that is not empty, with no white
// space at its ends, and that Value finds with the same value; no name or value holds a line
// break, which ends a line for the profile service; and a write, as the update pass keeps an
// entry's installed version or removes the entry, either is refused and leaves the text as it
// was, or reads back as written (the entry's own value, another entry's, a value holding "]" or
// white space or quotes), and in both cases every other entry reads the same as before.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "ini/ini_file.h"

namespace {

const std::string kSection = "Version";
// What Value answers for an entry that is gone.
const std::string kMissing = "\x01missing";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool HasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// Every entry of `before` under a name other than `changed` reads the same in `after`, and no
// such entry is lost.
void CheckOthersUnchanged(const ini::IniFile& before, const ini::IniFile& after,
                          const std::string& changed) {
    const std::string changedKey = ini::ProfileNameKey(changed);
    for (const auto& entry : before.Entries(kSection)) {
        if (ini::ProfileNameKey(entry.first) == changedKey) continue;
        Check(after.Value(kSection, entry.first, kMissing) ==
                  before.Value(kSection, entry.first, kMissing),
              "every other entry reads the same after a write");
    }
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
    // The first few names: each written with its own value, with other values, and removed.
    const std::vector<std::string> kOddValues = {"]", "1]", "[x]", " x ", "\"x\"", "", "a=b"};
    for (std::size_t i = 0; i < entries.size() && i < 8; ++i) {
        const std::string& name = entries[i].first;
        std::vector<std::string> values = kOddValues;
        values.push_back(ini.Value(kSection, name, ""));
        values.push_back(entries[(i + 1) % entries.size()].second);
        values.push_back(name);
        for (const std::string& value : values) {
            ini::IniFile copy(ini.Text());
            if (copy.SetValue(kSection, name, ini::ProfileValueToWrite(value))) {
                Check(ini::IniFile(copy.Text()).Value(kSection, name, "") == value,
                      "a value written reads back as written");
                CheckOthersUnchanged(ini, ini::IniFile(copy.Text()), name);
            } else {
                Check(copy.Text() == ini.Text(), "a refused write changes nothing");
            }
        }
        ini::IniFile copy(ini.Text());
        Check(copy.SetValue(kSection, name, std::nullopt), "a removal is never refused");
        CheckOthersUnchanged(ini, ini::IniFile(copy.Text()), name);
    }
    return 0;
}
