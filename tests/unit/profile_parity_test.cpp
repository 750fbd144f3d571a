// The portable profile reader must answer exactly as the Windows profile service does, and so
// must the one-read answers (the section read looked up by name key) that the update uses in
// place of one request per entry. Each manifest here is read all these ways; the test runs in
// the Windows build.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ini/ini_file.h"
#include "platform/profile.h"
#include "platform/win/profile.h"
#include "temp_dir.h"

namespace {

// One manifest text and the questions put to it. There is no expected answer here: whatever the
// Windows profile service returns for the same bytes is the expectation, so a new case needs only
// content and questions.
struct ParityCase {
    const char* what;
    std::string content;
    // Each is also read as a whole section, so the names of both listings are compared in order,
    // duplicates included. A name that is absent from the content is a valid question.
    std::vector<std::string> sections;  // sections whose names are listed
    // An entry must not be an empty string, since the test looks at its first character. Names
    // that the content lacks are welcome: they exercise the fallback.
    std::vector<std::string> names;     // entries whose values are read from section "Version"
};

// Builds a section whose name list takes `bytes` bytes, rounded up to a whole name: 16370 gives
// 1,637 names, 16384 gives 1,639 names and so 16,390 bytes.
std::string NameList(std::size_t bytes) {
    // Names of nine characters take ten bytes of the list each.
    std::string content = "[Version]\r\n";
    // Counting from 10000000 keeps each number at eight digits, so that with the "n" and the
    // terminator a name takes exactly ten bytes. The value is the index, which makes a value taken
    // from the wrong entry show.
    for (std::size_t i = 0; i * 10 < bytes; ++i) {
        content += "n" + std::to_string(10000000 + i) + "=" + std::to_string(i) + "\r\n";
    }
    return content;
}

// The first, middle and last names of NameList(bytes), so that a list cut short anywhere before
// its end loses at least the last one. `bytes` must be above 0, or the last name is one the list
// does not hold.
std::vector<std::string> SomeNamesOf(std::size_t bytes) {
    // Rounds up as the loop in NameList does; the two must change together. For 16384 this is
    // 16393 / 10 = 1639, so the names asked for are n10000000, n10000819 and n10001638.
    const std::size_t count = (bytes + 9) / 10;
    return {"n10000000", "n" + std::to_string(10000000 + count / 2),
            "n" + std::to_string(10000000 + count - 1)};
}

// What the update reads for `name`: the first entry of the section read whose key is the name's.
std::string OneReadValue(const std::vector<platform::ProfileEntry>& section,
                         const std::string& name, const std::string& fallback) {
    // Goes in the order of the section read, so of several entries with the same key the earliest
    // wins.
    for (const platform::ProfileEntry& entry : section) {
        if (ini::ProfileNameKey(entry.name) == ini::ProfileNameKey(name)) {
            // An entry found with an empty value answers with that empty value, not with the
            // fallback.
            return entry.value;
        }
    }
    return fallback;
}

std::vector<ParityCase> Cases() {
    const std::string value2047(2047, 'v');
    // The last character differs from the rest, so a value cut after 2,047 characters visibly
    // lacks its X.
    const std::string value2048 = std::string(2047, 'w') + "X";
    const std::string value5000(5000, 'z');
    const std::string name3000(3000, 'm');
    return {
        {"case of section and names",
         "[VERSION]\r\nCalvenor.EXE=1.0\r\n[version]\r\nlater=2\r\n",
         {"Version", "version", "VERSION"},
         {"calvenor.exe", "CALVENOR.EXE", "later"}},
        {"white space around names, values and section",
         "  [Version]  \r\n  a b  =  1.0 2  \r\n\tc\t=\tx\t\r\n[ Version ]\r\nd=1\r\n",
         {"Version", " Version "},
         {"a b", " a b ", "c", "d"}},
        {"quotes",
         "[Version]\r\nq1=\"1.0\"\r\nq2='2.0'\r\nq3=\"3.0\r\nq4=\"\r\nq5=\"a\"b\"\r\n",
         {"Version"},
         {"q1", "q2", "q3", "q4", "q5"}},
        {"comments and blank lines",
         ";[Version]\r\n[Version]\r\n; c=1\r\n;d=2\r\n\r\n\r\n# e=3\r\nf=4\r\n",
         {"Version"},
         {"; c", ";d", "# e", "f"}},
        {"duplicate names", "[Version]\r\na=1\r\nA=2\r\nb=3\r\na=4\r\n", {"Version"}, {"a", "b"}},
        {"full-width letters differing in case",
         "[Version]\r\n\xA2\xCF.txt=upper\r\n",
         {"Version"},
         {"\xA2\xCF.txt", "\xA2\xE9.txt"}},
        {"quotes around names",
         "[Version]\r\n\"q\"=1\r\n'r'=2\r\n",
         {"Version"},
         {"\"q\"", "q", "'r'", "r"}},
        {"a name without an equals sign",
         "[Version]\r\nlonely\r\na=1\r\nlonely2\r\n",
         {"Version"},
         {"lonely", "a", "lonely2"}},
        {"missing section", "[Other]\r\na=1\r\n", {"Version"}, {"a"}},
        {"entries before any section", "a=1\r\n[Version]\r\nb=2\r\n", {"Version"}, {"a", "b"}},
        {"empty values", "[Version]\r\na=\r\nb= \r\n", {"Version"}, {"a", "b"}},
        {"values of 2,047 and 2,048 characters",
         "[Version]\r\nlong7=" + value2047 + "\r\nlong8=" + value2048 + "\r\n",
         {"Version"},
         {"long7", "long8"}},
        {"value of 5,000 characters and a name of 3,000",
         "[Version]\r\nlong=" + value5000 + "\r\n" + name3000 + "=1\r\n",
         {"Version"},
         {"long", name3000}},
        {"name list just under 16,384 bytes", NameList(16370), {"Version"}, SomeNamesOf(16370)},
        {"name list at 16,384 bytes", NameList(16384), {"Version"}, SomeNamesOf(16384)},
        {"name list over 16,384 bytes", NameList(17000), {"Version"}, SomeNamesOf(17000)},
        {"name list of 20,000 entries", NameList(200000), {"Version"}, SomeNamesOf(200000)},
        {"a line without a name after an entry",
         "[Version]\r\nbefore=0\r\n=x\r\nafter=1\r\n",
         {"Version"},
         {"before", "after"}},
        {"a line of white space and an equals sign",
         "[Version]\r\nbefore=0\r\n  = x\r\nafter=1\r\n",
         {"Version"},
         {"before", "after"}},
        {"LF line ends", "[Version]\na=1\nb=2\n", {"Version"}, {"a", "b"}},
        {"lone CR line ends", "[Version]\ra=1\rb=\r\r\nc=\"\r\"\r", {"Version"}, {"a", "b", "c"}},
        {"no line end at the end", "[Version]\r\na=1", {"Version"}, {"a"}},
        {"code page 950 bytes",
         "[Version]\r\n\xB3\x5C.txt=\xAA\xA9\xA5\xBB\r\npixmap\\\xA4\x40.bmp=1\r\n",
         {"Version"},
         {"\xB3\x5C.txt", "pixmap\\\xA4\x40.bmp"}},
        {"section name with a closing bracket inside",
         "[Ver]sion]\r\na=1\r\n[Version]x\r\nb=2\r\n",
         {"Ver]sion", "Version", "Ver"},
         {"a", "b"}},
    };
}

TEST(ProfileParityTest, PortableReaderAndOneReadAnswerAsTheProfileService) {
    TempDir temp;
    int index = 0;
    for (const ParityCase& c : Cases()) {
        // Each case gets a file name of its own, so no answer can come from the content of an
        // earlier case.
        const std::string file = "case" + std::to_string(index++) + ".ini";
        temp.Write(file, c.content);
        // A full path is needed because the Windows profile functions look for a bare file name in
        // the Windows directory.
        const std::string path = temp.Windows() + file;
        // The portable reader parses the text in memory, while the platform calls read the same
        // bytes back from disk.
        const ini::IniFile ini(c.content);
        for (const std::string& section : c.sections) {
            const std::vector<std::string> names = platform::ReadProfileEntryNames(path, section);
            EXPECT_EQ(ini.EntryNames(section), names) << c.what << ", section [" << section << "]";
            std::vector<std::string> sectionNames;
            for (const auto& entry : platform::ReadProfileSection(path, section)) {
                sectionNames.push_back(entry.name);
            }
            EXPECT_EQ(sectionNames, names) << c.what << ", section read [" << section << "]";
        }
        // Read once per case and used for all its names, as one read has to answer every lookup.
        const std::vector<platform::ProfileEntry> section =
            platform::ReadProfileSection(path, "Version");
        for (const std::string& name : c.names) {
            // Two fallbacks tell an absent entry from an empty one: for "a=" an answer of "" under
            // the fallback "0.0000" means the entry was found, while an absent name gives back
            // each fallback in turn.
            for (const char* fallback : {"0.0000", ""}) {
                const std::string service =
                    platform::ReadProfileString(path, "Version", name, fallback);
                // The message shows at most 40 characters of the name, as one case asks for a name
                // of 3,000.
                EXPECT_EQ(ini.Value("Version", name, fallback), service)
                    << c.what << ", entry " << name.substr(0, 40);
                // The update looks up only names that the name list gives, never a comment.
                if (name.front() == ';') continue;
                EXPECT_EQ(OneReadValue(section, name, fallback), service)
                    << c.what << ", one read of entry " << name.substr(0, 40);
            }
        }
    }
}

}  // namespace
