#include "ini/ini_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Names = std::vector<std::string>;
using ini::IniFile;

TEST(IniFileTest, ListsEntryNamesOfTheSectionInFileOrder) {
    // "a=0" stands before any header and so belongs to no section. The comment, the blank line and
    // the line without "=" are skipped without ending the section, and the duplicate is listed in
    // its own spelling.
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
    EXPECT_EQ(ini.EntryNames("Version"), (Names{"Calvenor.exe", "pixmap\\b.bmp", "calvenor.EXE"}));
    EXPECT_EQ(ini.EntryNames("VERSION"), ini.EntryNames("Version"));
    // Section names are compared with their spaces, unlike entry names, which are trimmed before a
    // lookup.
    EXPECT_EQ(ini.EntryNames(" Version "), Names{});
    EXPECT_EQ(ini.EntryNames("Missing"), Names{});
    EXPECT_EQ(IniFile("").EntryNames("Version"), Names{});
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
    // Only a matching pair of quotes is removed, so "half" keeps its single one. The default
    // stands in for an absent name only: "empty" is present and gives "", not "0.0000".
    for (const Case& c : {Case{"plain", "1.10"}, Case{"PLAIN", "1.10"}, Case{" plain ", "1.10"},
                          Case{"dup", "first"}, Case{"quoted", "1.0"}, Case{"single", "x y"},
                          Case{"half", "\"1.0"}, Case{"empty", ""}, Case{"absent", "0.0000"}}) {
        EXPECT_EQ(ini.Value("Version", c.name, "0.0000"), c.expected) << c.name;
    }
    EXPECT_EQ(ini.Value("Nowhere", "plain", ""), "");
}

TEST(IniFileTest, ReadsNamesAndValuesWholeHoweverLong) {
    // Past the sizes that once cut them: a 16,384-byte name list and 2,047 bytes of a value.
    const std::string longValue(3000, 'v');
    const std::string longName(3000, 'n');
    std::string content = "[Version]\n" + longName + "=" + longValue + "\n";
    Names all{longName};
    for (int i = 0; i < 20000; ++i) {
        // Starting at 100000 keeps each number at six digits. The 20,000 lines come to roughly 600
        // KB.
        all.push_back("pixmap\\texture" + std::to_string(100000 + i) + ".bmp");
        content += all.back() + "=" + std::to_string(i) + "\n";
    }
    const IniFile ini(content);
    EXPECT_EQ(ini.EntryNames("Version"), all);
    EXPECT_EQ(ini.Value("Version", longName, ""), longValue);
    // The last entry is the one a cut would lose first.
    EXPECT_EQ(ini.Value("Version", all.back(), ""), "19999");
}

TEST(IniFileTest, EntriesWithoutANameAreLeftOutAndEndNothing) {
    struct Case {
        const char* content;
        Names names;
    };
    // In the third case "after" must still be found, so a nameless line is skipped rather than
    // taken as the end of the section.
    for (const Case& c : {Case{"[Version]\n=\n", {}}, Case{"[Version]\n = 2\n", {}},
                          Case{"[Version]\n=x\nafter=1\n", {"after"}}}) {
        const IniFile ini(c.content);
        EXPECT_EQ(ini.EntryNames("Version"), c.names) << c.content;
        EXPECT_EQ(ini.Entries("Version").size(), c.names.size()) << c.content;
    }
}

TEST(IniFileTest, EntriesGiveEachListedNameWithItsValue) {
    const IniFile ini("[Version]\n a = \"1\" \n;c=2\nlonely\nA=3\n");
    using Entries = std::vector<std::pair<std::string, std::string>>;
    // Each duplicate comes with its own value: "A" gives 3 here, though a lookup of "A" would
    // answer 1 from the earlier "a".
    EXPECT_EQ(ini.Entries("version"), (Entries{{"a", "1"}, {"A", "3"}}));
    EXPECT_EQ(ini::ProfileNameKey(" Pixmap\\A.BMP "), "pixmap\\a.bmp");
    EXPECT_EQ(ini::ProfileNameKey("\xA4\x41"), "\xA4\x41");
}

TEST(IniFileTest, DoubleByteTextIsNotCaseFoldedOrSplit) {
    // 0xA4 0x5D is one code page 950 character whose second byte is "]"; 0xA4 0x41 and
    // 0xA4 0x61 are two different characters whose second bytes differ only in ASCII case.
    const IniFile ini("[Version]\n\xA4\x41.txt=upper\n[\xA4\x5D]\nx=1\n");
    EXPECT_EQ(ini.Value("Version", "\xA4\x41.txt", ""), "upper");
    EXPECT_EQ(ini.Value("Version", "\xA4\x61.txt", "none"), "none");
    // Ending the header at the first 0x5D byte would cut this section name to the lone byte 0xA4.
    EXPECT_EQ(ini.EntryNames("\xA4\x5D"), Names{"x"});
}

TEST(IniFileTest, SetValueChangesAddsAndRemovesEntries) {
    IniFile ini(
        "; head\r\n[Other]\r\na=1\r\n[Version]\r\nA.dll = 1\r\nb=2\r\n\r\n[Last]\r\nz=9\r\n");
    EXPECT_TRUE(ini.SetValue("version", "a.DLL", "7"));
    EXPECT_TRUE(ini.SetValue("Version", "c", "3"));
    EXPECT_TRUE(ini.SetValue("Version", "b", std::nullopt));
    EXPECT_TRUE(ini.SetValue("Version", "absent", std::nullopt));
    // A changed line keeps the file's spelling of the name but loses the spaces around "=". The
    // new entry goes after the section's last entry, before the blank line, and removing an absent
    // entry succeeds without changing anything.
    EXPECT_EQ(ini.Text(),
              "; head\r\n[Other]\r\na=1\r\n[Version]\r\nA.dll=7\r\nc=3\r\n\r\n[Last]\r\nz=9\r\n");
    IniFile empty("");
    EXPECT_TRUE(empty.SetValue("Version", "x", "1"));
    EXPECT_EQ(empty.Value("Version", "x", ""), "1");
}

// A line that would read back as something else is not written: "[x=1]" is a section header
// that would hide every later entry, "a=b=1" the entry "a", ";x=1" a comment. The file stays as
// it was, and every entry reads the same.
TEST(IniFileTest, SetValueRefusesLinesThatReadBackAsSomethingElse) {
    const std::string text = "[Version]\r\n[x=1\r\nb=2\r\n";
    // A "]" anywhere after a leading "[" makes a header, so "[new=a]b" is refused as well. "x]"
    // with "[1]" is fine because the line does not begin with "[", and in "[\xA4\x5D" the 0x5D is
    // the second byte of a character, not a bracket.
    const struct {
        const char* name;
        const char* value;
        bool writable;
    } cases[] = {{"[x", "1]", false},  {"[x", "\"]\"", false},   {" [new", "a]b", false},
                 {"a=b", "1", false},  {";x", "1", false},       {"", "1", false},
                 {"x\ny", "1", false}, {"x", "1\r\n[y]", false}, {"[x", "2", true},
                 {"x]", "[1]", true},  {"[\xA4\x5D", "1", true}, {"[new", "2", true}};
    for (const auto& c : cases) {
        EXPECT_EQ(ini::IsWritableProfileEntry(c.name, c.value), c.writable) << c.name;
        IniFile ini(text);
        EXPECT_EQ(ini.SetValue("Version", c.name, std::string(c.value)), c.writable) << c.name;
        const IniFile after(ini.Text());
        // "b" follows the edited line, so it would vanish from the section if that line had turned
        // into a header.
        EXPECT_EQ(after.Value("Version", "b", ""), "2") << c.name;
        if (c.writable) {
            EXPECT_EQ(after.Value("Version", c.name, ""), c.value);
        } else {
            EXPECT_EQ(ini.Text(), text) << c.name;
        }
    }
}

// Many changes in one pass end as the same changes made one by one would, but that every later
// occurrence of a name set goes, and every occurrence of a name removed.
TEST(IniFileTest, SetValuesChangesManyEntriesAtOnce) {
    const std::string text =
        "[Version]\r\nA.dll = 1\r\nb=2\r\na.DLL=3\r\nc=4\r\nB=5\r\nnote\r\n\r\n[Last]\r\nz=9\r\n";
    IniFile ini(text);
    EXPECT_TRUE(ini.SetValues("version", {{"a.dll", "7"},
                                          {"b", std::nullopt},
                                          {"new", "x"},
                                          {"gone", std::nullopt},
                                          {"c", "0"},
                                          {"c", "6"}}));
    EXPECT_EQ(ini.Text(), "[Version]\r\nA.dll=7\r\nc=6\r\nnote\r\nnew=x\r\n\r\n[Last]\r\nz=9\r\n");

    IniFile withoutSection("[Last]\r\nz=9\r\n");
    EXPECT_TRUE(withoutSection.SetValues("Size", {{"a", "1"}, {"b", std::nullopt}}));
    EXPECT_EQ(withoutSection.Text(), "[Last]\r\nz=9\r\n[Size]\r\na=1\r\n");
    EXPECT_TRUE(withoutSection.SetValues("Other", {{"b", std::nullopt}}));
    EXPECT_EQ(withoutSection.Text(), "[Last]\r\nz=9\r\n[Size]\r\na=1\r\n");

    IniFile refused(text);
    EXPECT_FALSE(refused.SetValues("Version", {{"c", "1"}, {"[x", "1]"}}));
    EXPECT_EQ(refused.Text(), text);
}

}  // namespace
