// The portable profile reader must answer exactly as the Windows profile service does. Each
// manifest here is read by both; the test runs in the Windows build.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ini_file.h"
#include "platform/profile.h"
#include "temp_dir.h"

namespace {

struct ParityCase {
    const char* what;
    std::string content;
    std::vector<std::string> sections;  // sections whose names are listed
    std::vector<std::string> names;     // entries whose values are read from section "Version"
};

std::string NameList(std::size_t bytes) {
    // Names of nine characters take ten bytes of the list each.
    std::string content = "[Version]\r\n";
    for (std::size_t i = 0; i * 10 < bytes; ++i) {
        content += "n" + std::to_string(10000000 + i) + "=" + std::to_string(i) + "\r\n";
    }
    return content;
}

std::vector<ParityCase> Cases() {
    const std::string value2047(2047, 'v');
    const std::string value2048 = std::string(2047, 'w') + "X";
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
        {"name list just under the buffer", NameList(16370), {"Version"}, {}},
        {"name list at the buffer", NameList(16384), {"Version"}, {}},
        {"name list over the buffer", NameList(17000), {"Version"}, {}},
        {"LF line ends", "[Version]\na=1\nb=2\n", {"Version"}, {"a", "b"}},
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

TEST(ProfileParityTest, PortableReaderAnswersAsTheProfileService) {
    TempDir temp;
    int index = 0;
    for (const ParityCase& c : Cases()) {
        const std::string file = "case" + std::to_string(index++) + ".ini";
        temp.Write(file, c.content);
        const std::string path = temp.Windows() + file;
        const platform::IniFile ini(c.content);
        for (const std::string& section : c.sections) {
            EXPECT_EQ(ini.EntryNames(section, 16384),
                      platform::ReadProfileEntryNames(path, section, 16384))
                << c.what << ", section [" << section << "]";
        }
        for (const std::string& name : c.names) {
            for (const char* fallback : {"0.0000", ""}) {
                EXPECT_EQ(ini.Value("Version", name, fallback, 2048),
                          platform::ReadProfileString(path, "Version", name, fallback, 2048))
                    << c.what << ", entry " << name;
            }
        }
    }
}

}  // namespace
