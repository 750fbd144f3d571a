#include "platform/ini_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Names = std::vector<std::string>;
using platform::IniFile;

TEST(IniFileTest, ListsEntryNamesOfTheSectionInFileOrder) {
    const IniFile ini(
        "a=0\r\n"
        "[Other]\r\nx=1\r\n"
        "[version]\r\n"
        "  Calvenor.exe = 1.2 \r\n"
        "; a comment=1\r\n"
        "\r\n"
        "no equals sign\r\n"
        "pixmap\\b.bmp=3\r\n"
        "calvenor.EXE=dup\r\n");
    EXPECT_EQ(ini.EntryNames("Version", 16384),
              (Names{"Calvenor.exe", "pixmap\\b.bmp", "calvenor.EXE"}));
    EXPECT_EQ(ini.EntryNames("VERSION", 16384), ini.EntryNames("Version", 16384));
    EXPECT_EQ(ini.EntryNames(" Version ", 16384), Names{});
    EXPECT_EQ(ini.EntryNames("Missing", 16384), Names{});
    EXPECT_EQ(IniFile("").EntryNames("Version", 16384), Names{});
}

TEST(IniFileTest, ReadsValuesLikeTheProfileService) {
    const IniFile ini(
        "[Version]\n"
        "plain = 1.10  \n"
        "Dup=first\n"
        "dup=second\n"
        "quoted=\"1.0\"\n"
        "single='x y'\n"
        "half=\"1.0\n"
        "empty=\n"
        "[Other]\n"
        "plain=other\n");
    struct Case {
        const char* name;
        const char* expected;
    };
    for (const Case& c : {Case{"plain", "1.10"}, Case{"PLAIN", "1.10"}, Case{" plain ", "1.10"},
                          Case{"dup", "first"}, Case{"quoted", "1.0"}, Case{"single", "x y"},
                          Case{"half", "\"1.0"}, Case{"empty", ""}, Case{"absent", "0.0000"}}) {
        EXPECT_EQ(ini.Value("Version", c.name, "0.0000", 2048), c.expected) << c.name;
    }
    EXPECT_EQ(ini.Value("Nowhere", "plain", "", 2048), "");
}

TEST(IniFileTest, ValueIsCutToTheBuffer) {
    const std::string longValue(3000, 'v');
    const IniFile ini("[Version]\nlong=" + longValue + "\n");
    EXPECT_EQ(ini.Value("Version", "long", "", 2048), std::string(2047, 'v'));
    EXPECT_EQ(ini.Value("Version", "long", "", 2), "v");
}

TEST(IniFileTest, NameListIsCutToTheBuffer) {
    // Ten names of nine characters take ten bytes each in the list, plus its final NUL.
    std::string content = "[Version]\n";
    Names all;
    for (int i = 0; i < 10; ++i) {
        all.push_back("name" + std::to_string(10000 + i));
        content += all.back() + "=1\n";
    }
    const IniFile ini(content);
    EXPECT_EQ(ini.EntryNames("Version", 101), all);
    EXPECT_EQ(ini.EntryNames("Version", 100).size(), 10u);
    EXPECT_EQ(ini.EntryNames("Version", 100).back(), "name1000");
    EXPECT_EQ(ini.EntryNames("Version", 95).back(), "nam");
}

TEST(IniFileTest, DoubleByteTextIsNotCaseFoldedOrSplit) {
    // 0xA4 0x5D is one code page 950 character whose second byte is "]"; 0xA4 0x41 and
    // 0xA4 0x61 are two different characters whose second bytes differ only in ASCII case.
    const IniFile ini("[Version]\n\xA4\x41.txt=upper\n[\xA4\x5D]\nx=1\n");
    EXPECT_EQ(ini.Value("Version", "\xA4\x41.txt", "", 2048), "upper");
    EXPECT_EQ(ini.Value("Version", "\xA4\x61.txt", "none", 2048), "none");
    EXPECT_EQ(ini.EntryNames("\xA4\x5D", 16384), Names{"x"});
}

TEST(IniFileTest, SetValueChangesAddsAndRemovesEntries) {
    IniFile ini(
        "; head\r\n[Other]\r\na=1\r\n[Version]\r\nA.dll = 1\r\nb=2\r\n\r\n[Last]\r\nz=9\r\n");
    ini.SetValue("version", "a.DLL", "7");
    ini.SetValue("Version", "c", "3");
    ini.SetValue("Version", "b", std::nullopt);
    ini.SetValue("Version", "absent", std::nullopt);
    EXPECT_EQ(ini.Text(),
              "; head\r\n[Other]\r\na=1\r\n[Version]\r\nA.dll=7\r\nc=3\r\n\r\n[Last]\r\nz=9\r\n");
    IniFile empty("");
    empty.SetValue("Version", "x", "1");
    EXPECT_EQ(empty.Value("Version", "x", "", 2048), "1");
}

}  // namespace
