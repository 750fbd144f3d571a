#include "updater/entry_name.h"

#include <gtest/gtest.h>

namespace {

struct NameCase {
    const char* name;
    bool usable;
};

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

}  // namespace
