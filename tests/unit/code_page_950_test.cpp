#include "platform/code_page_950.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// The conversions the publishing tool names files with, against code page 950 as the players'
// Windows has it: the same answers natively (iconv) and under Wine (the system's conversion).
TEST(CodePage950Test, Utf8ToCodePage950) {
    const struct {
        const char* text;
        std::optional<std::string> expected;
    } cases[] = {
        {"pixmap\\a.bmp", "pixmap\\a.bmp"},
        {"許.txt", "\xB3\x5C.txt"},  // the second byte is a backslash
        {"α€ａ", "\xA3\x5C\xA3\xE1\xA2\xE9"},
        {"", ""},
        {"café.txt", std::nullopt},  // no code page 950 code
        {"¢", std::nullopt},         // only a best-fit substitute
        {"\xFF.txt", std::nullopt},  // not UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::Utf8ToCodePage950(c.text), c.expected) << c.text;
    }
}

TEST(CodePage950Test, CodePage950ToUtf8ReadsDoubleByteCharactersWhole) {
    EXPECT_EQ(platform::CodePage950ToUtf8("\xB3\x5C.txt"), "許.txt");
    EXPECT_EQ(platform::CodePage950ToUtf8("pixmap\\\xA5\x5C\\a"), "pixmap\\功\\a");
}

TEST(CodePage950Test, CaseKeyFoldsLettersOfEveryScript) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"Data.PAK", "data.pak", true}, {"ΑΛΦΑ.txt", "αλφα.txt", true}, {"ＡＢ", "ａｂ", true},
        {"許.txt", "許.TXT", true},     {"a.txt", "b.txt", false},      {"許", "功", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::CaseKey(c.a) == platform::CaseKey(c.b), c.same) << c.a << " " << c.b;
    }
}

}  // namespace
