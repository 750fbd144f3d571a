// Which code page 950 names the system takes for one file. The same table runs natively and in
// the Windows build under Wine, where the system's own comparison decides.
#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"

namespace {

struct NameCase {
    const char* what;
    std::string a;
    std::string b;
    bool same;
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.what; }

class SameFileNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(SameFileNameTest, FollowsTheFileSystemsLetterCase) {
    const NameCase& c = GetParam();
    EXPECT_EQ(platform::SameFileName(c.a, c.b), c.same);
    EXPECT_EQ(platform::SameFileName(c.b, c.a), c.same);
}

// Code page 950 bytes: Ａ A2CF, ａ A2E9, Σ A355, σ A36D, 乙 A441, 兀 A461. C7B1 and C7CC are
// Д and д in the ETEN extension of Big5, which code page 950 leaves to private use: there they
// are two characters without letter case.
INSTANTIATE_TEST_SUITE_P(
    Names, SameFileNameTest,
    ::testing::Values(NameCase{"the same bytes", "pixmap\\a.bmp", "pixmap\\a.bmp", true},
                      NameCase{"ASCII letters in either case", "Data\\F0.DAT", "data\\f0.dat",
                               true},
                      NameCase{"full-width letters", "\xA2\xCF.dat", "\xA2\xE9.dat", true},
                      NameCase{"Greek letters", "\xA3\x55.dat", "\xA3\x6D.dat", true},
                      NameCase{"a full-width and an ASCII letter", "\xA2\xCF.dat", "A.dat", false},
                      NameCase{"characters whose second bytes differ by ASCII case", "\xA4\x41.dat",
                               "\xA4\x61.dat", false},
                      NameCase{"private-use characters", "\xC7\xB1.dat", "\xC7\xCC.dat", false},
                      NameCase{"other letters", "a.dat", "b.dat", false},
                      NameCase{"one name longer", "a.dat", "a.dat2", false},
                      NameCase{"an empty name", "", "a", false}));

}  // namespace
