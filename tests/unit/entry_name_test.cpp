#include "updater/contract/entry_name.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// A player's data directory: "%AppData%\Calvenor\" of the user "player".
const std::string kDataDirectory = "C:\\Users\\player\\AppData\\Roaming\\Calvenor\\";
// The longest one: a user name of 20 characters, the longest Windows allows. 55 characters.
const std::string kLongestDataDirectory =
    "C:\\Users\\" + std::string(20, 'u') + "\\AppData\\Roaming\\Calvenor\\";
// "AppData" not set: "C:" of the current drive goes in front, 12 characters in all.
const std::string kDriveRootDataDirectory = "\\Calvenor\\";

struct NameCase {
    std::string name;
    bool usable;
    std::string dataDirectory = kDataDirectory;
};

// The name with bytes outside printable ASCII written as \xNN (long runs of one character
// shortened), and the data directory when it is not the usual one.
void PrintTo(const NameCase& c, std::ostream* out) {
    for (std::size_t i = 0; i < c.name.size();) {
        std::size_t run = 1;
        while (i + run < c.name.size() && c.name[i + run] == c.name[i]) ++run;
        const unsigned char byte = static_cast<unsigned char>(c.name[i]);
        if (byte >= 0x20 && byte < 0x7F) {
            *out << c.name[i];
        } else {
            *out << "\\x" << std::hex << std::uppercase << static_cast<int>(byte) << std::dec;
        }
        if (run > 4) {
            *out << " x " << run << " ";
            i += run;
        } else {
            ++i;
        }
    }
    if (c.dataDirectory != kDataDirectory) *out << " in " << c.dataDirectory;
}

class EntryNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(EntryNameTest, Usable) {
    EXPECT_EQ(updater::IsUsableEntryName(GetParam().name, GetParam().dataDirectory),
              GetParam().usable);
}

INSTANTIATE_TEST_SUITE_P(OrdinaryNames, EntryNameTest,
                         ::testing::Values(NameCase{"Calvenor.exe", true},
                                           NameCase{"pixmap\\banner.bmp", true},
                                           NameCase{"pixmap/banner.bmp", true},
                                           NameCase{"a..b.txt", true}, NameCase{"..hidden", true},
                                           NameCase{"CONSOLE.dll", true}, NameCase{"COM0", true},
                                           NameCase{"LPT10.txt", true},
                                           NameCase{"my file %20#1.dat", true}));

INSTANTIATE_TEST_SUITE_P(
    EscapesFromTheDataDirectory, EntryNameTest,
    ::testing::Values(NameCase{"\\Windows\\win.ini", false}, NameCase{"/etc/passwd", false},
                      NameCase{"C:\\boot.ini", false}, NameCase{"a:stream", false},
                      NameCase{"..\\x.dll", false}, NameCase{"../x.dll", false},
                      NameCase{"pixmap\\..\\..\\x.dll", false},
                      NameCase{"pixmap/../../x.dll", false}, NameCase{"..", false},
                      NameCase{"", false}));

INSTANTIATE_TEST_SUITE_P(
    NamesWindowsWouldNotStoreAsGiven, EntryNameTest,
    ::testing::Values(NameCase{"CON", false}, NameCase{"con.txt", false},
                      NameCase{"pixmap\\Nul.bmp", false}, NameCase{"aux", false},
                      NameCase{"PRN.log.old", false}, NameCase{"COM1", false},
                      NameCase{"com9.ini", false}, NameCase{"LPT1", false},
                      NameCase{"CONIN$", false}, NameCase{"conout$.txt", false},
                      NameCase{"CON .txt", false}, NameCase{"nul\\a.txt", false},
                      NameCase{"a.", false}, NameCase{"a ", false}, NameCase{"dir.\\a", false},
                      NameCase{"dir \\a", false}, NameCase{".", false}, NameCase{"...", false},
                      NameCase{"a<b", false}, NameCase{"a>b", false}, NameCase{"a\"b", false},
                      NameCase{"a|b", false}, NameCase{"a?b", false}, NameCase{"a*b", false},
                      NameCase{"a\tb", false},
                      NameCase{"a\x01"
                               "b",
                               false},
                      NameCase{"a\x1f"
                               "b",
                               false}));

// Code page 950: 0xB3 0x5C is one character whose second byte is "\"; 0xA4 0x7C one whose
// second byte is "|". Neither second byte is a separator or a forbidden character.
INSTANTIATE_TEST_SUITE_P(
    DoubleByteNames, EntryNameTest,
    ::testing::Values(NameCase{"\xB3\x5C.txt", true}, NameCase{"pixmap\\\xB3\x5C.bmp", true},
                      NameCase{"\xB3\x5C"
                               "CON",
                               true},
                      NameCase{"\xA4\x7C.txt", true}, NameCase{"\xB3\x5C\\..\\x", false},
                      NameCase{"\xB3\x5C.", false}, NameCase{"\xB3\x5C:x", false}));

// A lead byte must be followed by a trail byte of code page 950 (0x40-0x7E, 0xA1-0xFE): "A4 0D"
// once put a carriage return on the request line.
INSTANTIATE_TEST_SUITE_P(BrokenDoubleByteCharacters, EntryNameTest,
                         ::testing::Values(NameCase{"\xA4\x0D", false}, NameCase{"\xA4", false},
                                           NameCase{"a\xA4", false}, NameCase{"\xA4\x3F", false},
                                           NameCase{"\xA4\x7F", false}, NameCase{"\xA4\x80", false},
                                           NameCase{"\xA4\xA0", false}, NameCase{"\xA4\xFF", false},
                                           NameCase{"\x81\x40", true}, NameCase{"\xA4\x7E", true},
                                           NameCase{"\xA4\xA1", true}, NameCase{"\xFE\xFE", true}));

// The address stops at "#": "..#x" is a file inside the data directory, but its address would
// be "/listen/Calvenor/..", the folder above.
INSTANTIATE_TEST_SUITE_P(AddressesCutAtTheHash, EntryNameTest,
                         ::testing::Values(NameCase{"..#x", false}, NameCase{".#x", false},
                                           NameCase{"pixmap\\..#x", false},
                                           NameCase{"pixmap/.#", false},
                                           NameCase{"..#x\\a.txt", false}, NameCase{"..a#x", true},
                                           NameCase{"a#..", false}, NameCase{"a#\\..x", true},
                                           NameCase{"a.b#x", true}));

// The manifests and the folder of the data directory itself, in any letter case, and the name
// every body takes while it is fetched; the same names inside "pixmap\" are ordinary files.
INSTANTIATE_TEST_SUITE_P(
    TheLaunchersOwnFiles, EntryNameTest,
    ::testing::Values(NameCase{"Version.ini", false}, NameCase{"VERSION.INI", false},
                      NameCase{"VersionInfo.ini", false}, NameCase{"versioninfo.INI", false},
                      NameCase{"pixmap", false}, NameCase{"PixMap", false},
                      NameCase{"data.pak.partial", false}, NameCase{"a.PARTIAL", false},
                      NameCase{".partial", false}, NameCase{"pixmap\\b.bmp.Partial", false},
                      NameCase{"pixmap\\Version.ini", true},
                      NameCase{"pixmap\\VersionInfo.ini", true}, NameCase{"pixmap\\pixmap", true},
                      NameCase{"Version.ini.bak", true}, NameCase{"a.partial.txt", true},
                      NameCase{"partial", true}));

// A name ending in a separator names a folder; a second byte 0x5C ends a character.
INSTANTIATE_TEST_SUITE_P(TrailingSeparators, EntryNameTest,
                         ::testing::Values(NameCase{"a\\", false}, NameCase{"a/", false},
                                           NameCase{"pixmap\\", false},
                                           NameCase{"pixmap/a/", false}, NameCase{"\xB3\x5C", true},
                                           NameCase{"pixmap\\\xB3\x5C", true}));

// A server decodes "%" escapes once: a "." or ".." segment (a decoded "/" or "\" ending one
// too) or a control byte after decoding is refused; text that is no escape stays as it is.
INSTANTIATE_TEST_SUITE_P(
    PercentEscapes, EntryNameTest,
    ::testing::Values(NameCase{"%2e%2e\\x", false}, NameCase{"%2E%2E/x", false},
                      NameCase{".%2e\\x", false}, NameCase{"%2E/x", false}, NameCase{"%2e", false},
                      NameCase{"pixmap\\%2e%2e", false}, NameCase{"%2e%2e%2fx", false},
                      NameCase{"..%5Cx", false}, NameCase{"a%2F%2e%2e", false},
                      NameCase{"%2e%2e#x", false}, NameCase{"%01", false}, NameCase{"a%1Fb", false},
                      NameCase{"%7f", false}, NameCase{"%7F.txt", false}, NameCase{"%00", false},
                      NameCase{"%2e%2e.txt", true}, NameCase{"a%2fb", true},
                      NameCase{"%252e%252e\\x", true}, NameCase{"a#%2e%2e", true},
                      NameCase{"%zz", true}, NameCase{"%2", true}, NameCase{"100%", true},
                      NameCase{"%7e", true}, NameCase{"%80", true}));

// Data directory + name + ".partial" must stay within 259 UTF-16 code units, a double-byte
// character counting as one; a data directory of a single "\" gains the drive's "C:".
INSTANTIATE_TEST_SUITE_P(
    PathLength, EntryNameTest,
    ::testing::Values(
        NameCase{std::string(196, 'a'), true, kLongestDataDirectory},
        NameCase{std::string(197, 'a'), false, kLongestDataDirectory},
        NameCase{"pixmap\\" + std::string(189, 'a'), true, kLongestDataDirectory},
        NameCase{"pixmap\\" + std::string(190, 'a'), false, kLongestDataDirectory},
        NameCase{std::string(98 * 2, '\xA4') + std::string(98, 'a'), true, kLongestDataDirectory},
        NameCase{std::string(98 * 2, '\xA4') + std::string(99, 'a'), false, kLongestDataDirectory},
        NameCase{std::string(192, 'a'), true}, NameCase{std::string(210, 'a'), true},
        NameCase{std::string(211, 'a'), false},
        NameCase{std::string(239, 'a'), true, kDriveRootDataDirectory},
        NameCase{std::string(240, 'a'), false, kDriveRootDataDirectory},
        NameCase{std::string(233, 'a'), true, "\\\\server\\Calvenor\\"},
        NameCase{std::string(234, 'a'), false, "\\\\server\\Calvenor\\"}));

// A name whose manifest line "<name>=<version>" the manifest's reader would read otherwise: as
// another name, a comment or a section header.
INSTANTIATE_TEST_SUITE_P(ManifestLines, EntryNameTest,
                         ::testing::Values(NameCase{"a=b.dat", false}, NameCase{";c.dat", false},
                                           NameCase{"[d].dat", false}, NameCase{"[d]", false},
                                           NameCase{" lead.dat", false},
                                           NameCase{"\x1a"
                                                    "lead.dat",
                                                    false},
                                           NameCase{"a;b.dat", true}, NameCase{"a[b].dat", true},
                                           NameCase{"[d.dat", true}, NameCase{"d].dat", true}));

TEST(EntryNameProblemTest, SaysWhyAndOnlyForRefusedNames) {
    EXPECT_EQ(updater::EntryNameProblem("pixmap\\a.bmp", kDataDirectory), std::nullopt);
    const struct {
        const char* name;
        const char* says;
    } cases[] = {
        {"a=b.dat", "\"=\""},          {";c.dat", "comment"},      {"[d].dat", "section"},
        {" a.dat", "white space"},     {"CON.txt", "device name"}, {"VERSION.INI", "manifests"},
        {"a.dat.Partial", ".partial"}, {"..\\x.dll", "\"..\""},
    };
    for (const auto& c : cases) {
        const auto problem = updater::EntryNameProblem(c.name, kDataDirectory);
        ASSERT_TRUE(problem) << c.name;
        EXPECT_NE(problem->find(c.says), std::string::npos) << c.name << ": " << *problem;
    }
}

}  // namespace
