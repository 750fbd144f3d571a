#include "updater/entry_name.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct NameCase {
    const char* name;
    bool usable;
};

// The name with bytes outside printable ASCII written as \xNN.
void PrintTo(const NameCase& c, std::ostream* out) {
    for (const char* p = c.name; *p != '\0'; ++p) {
        const unsigned char byte = static_cast<unsigned char>(*p);
        if (byte >= 0x20 && byte < 0x7F) {
            *out << *p;
        } else {
            *out << "\\x" << std::hex << std::uppercase << static_cast<int>(byte) << std::dec;
        }
    }
}

class EntryNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(EntryNameTest, Usable) {
    EXPECT_EQ(updater::IsUsableEntryName(GetParam().name), GetParam().usable) << GetParam().name;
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

}  // namespace
