/*
 * Checks two text helpers against literal strings: the title derived from a program's file name,
 * and the full stop put at the end of a failure message.
 */
#include "app/application_text.h"

#include <gtest/gtest.h>

namespace {

TEST(ApplicationTitleTest, IsTheFileNameUpToItsFirstDotWithLaterLettersLowered) {
    EXPECT_EQ(shell::ApplicationTitle("Calvenor_System.exe"), "Calvenor_system");
    EXPECT_EQ(shell::ApplicationTitle("ABC.DEF.exe"), "Abc");
    EXPECT_EQ(shell::ApplicationTitle("launcher"), "launcher");
    // 0xA4 0x41 is one code page 950 character whose second byte is "A": it stays as it is.
    EXPECT_EQ(shell::ApplicationTitle("X\xA4\x41Y.exe"), "X\xA4\x41y");
}

TEST(FailureBoxTextTest, AddsAFullStopAfterCharactersThatSortAfterIt) {
    struct Case {
        const char* message;
        const char* shown;
    };
    // The last byte decides: "/" (0x2F) gets a full stop, ")" (0x29), "-" (0x2D) and a space do
    // not. The Chinese message ends in a UTF-8 byte above 0x7F, which must count as greater, not
    // as negative.
    for (const Case& c :
         {Case{"Access is denied", "Access is denied."}, Case{"error 5", "error 5."},
          Case{"path:", "path:."}, Case{"a/", "a/."}, Case{"檔案下載失敗", "檔案下載失敗."},
          Case{"Done.", "Done."}, Case{"(see log)", "(see log)"}, Case{"x-", "x-"},
          Case{"trailing ", "trailing "}, Case{"", ""}}) {
        EXPECT_EQ(shell::FailureBoxText(c.message), c.shown) << c.message;
    }
}

}  // namespace
