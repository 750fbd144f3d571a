#include "updater/contract/server_layout.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/digest.h"
#include "updater/contract/manifest_format.h"
#include "updater/http/transfer_error.h"

namespace {

// The launcher asks for each entry by this path and the publisher stores the entry's file there:
// "\" between folders goes out as "/", but a double-byte character's second byte 0x5C (0xB3 0x5C
// in code page 950) is no separator; the address ends at "#".
TEST(ServerLayoutTest, EntryRequestPathIsTheWirePathUnderTheServerFolder) {
    struct Case {
        std::string name;
        std::string path;
    };
    for (const Case& c : {Case{"Calvenor.exe", "/listen/Calvenor/Calvenor.exe"},
                          Case{"VersionInfo.ini", "/listen/Calvenor/VersionInfo.ini"},
                          Case{"pixmap\\a.bmp", "/listen/Calvenor/pixmap/a.bmp"},
                          Case{"pixmap\\\xB3\x5C.bmp", "/listen/Calvenor/pixmap/\xB3\x5C.bmp"},
                          Case{"\xB3\x5C\\\xB3\x5C", "/listen/Calvenor/\xB3\x5C/\xB3\x5C"},
                          Case{"a#b\\c", "/listen/Calvenor/a"}, Case{"#a", "/listen/Calvenor/"}}) {
        EXPECT_EQ(updater::EntryRequestPath(c.name), c.path) << c.name;
    }
    for (const char* name : {"a\x7F", "a\r\nHost: x", "pixmap\\\t"}) {
        EXPECT_THROW(updater::EntryRequestPath(name), updater::http::TransferError) << name;
    }
}

// The publisher writes the digest form with the very rule the launcher reads it by.
TEST(ServerLayoutTest, TheLauncherReadsTheDigestVersionThePublisherWrites) {
    platform::Sha256 digest;
    digest.Update("abc", 3);
    const std::string version = updater::ContentDigestVersion(digest.Finish());
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(version, "sha256:" + abc);
    EXPECT_EQ(updater::ContentDigestOf(version), abc);
}

// Contents and chunk indexes stand outside the entries' folder, where no entry's path can reach.
TEST(ServerLayoutTest, ContentPathsAreNamedByTheDigestOutsideTheEntriesFolder) {
    const std::string digest(64, 'a');
    EXPECT_EQ(updater::ContentRequestPath(digest), "/listen/Calvenor-content/" + digest);
    EXPECT_EQ(updater::ChunkIndexRequestPath(digest),
              "/listen/Calvenor-content/" + digest + ".chunks");
    EXPECT_NE(
        updater::EntryRequestPath("..\\Calvenor-content\\" + digest).rfind("/listen/Calvenor/", 0),
        std::string::npos);
}

// Section Chunks names an index by its digest and size; the publisher's text reads back, and
// nothing else reads as a reference.
TEST(ServerLayoutTest, AChunkIndexReferenceReadsBackAndNothingElseReads) {
    const std::string digest(64, 'b');
    const updater::ChunkIndexReference reference{digest, 4096};
    const std::string text = updater::ChunkIndexReferenceText(reference);
    EXPECT_EQ(text, "sha256:" + digest + ",4096");
    const auto read = updater::ParseChunkIndexReference(text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->sha256, digest);
    EXPECT_EQ(read->size, 4096u);
    EXPECT_EQ(updater::ParseChunkIndexReference("sha256:" + std::string(64, 'B') + ",1")->sha256,
              digest);
    for (const std::string& bad :
         {std::string("sha256:") + digest, "sha256:" + digest + ",", "sha256:" + digest + ",-1",
          "sha256:" + digest + ",1 ", "sha256:" + digest.substr(1) + ",1", "md5:" + digest + ",1",
          "sha256:" + digest + ",18446744073709551616"}) {
        EXPECT_FALSE(updater::ParseChunkIndexReference(bad)) << bad;
    }
}

// Section Launcher reads back as the publisher writes it; a section that lacks a value or holds
// one out of its form names no launcher.
TEST(ServerLayoutTest, TheLauncherSectionReadsBackAndNothingElseReads) {
    const updater::LauncherReference launcher{*updater::ParseVersionText("2.3.4.5"),
                                              std::string(64, 'c'), 123456};
    const std::string section = updater::LauncherSectionText(launcher);
    EXPECT_EQ(section, "[Launcher]\r\nVersion=2.3.4.5\r\nFile=sha256:" + std::string(64, 'c') +
                           "\r\nSize=123456\r\n");
    const auto read = updater::ReadLauncherReference("[Version]\r\na=1\r\n" + section);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->version, launcher.version);
    EXPECT_EQ(read->sha256, launcher.sha256);
    EXPECT_EQ(read->size, launcher.size);
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = section;
        return text.replace(text.find(from), from.size(), to);
    };
    for (const std::string& broken :
         {std::string("[Version]\r\na=1\r\n"), replaced("Version=2.3.4.5", "Version=2.3.4"),
          replaced("File=sha256:", "File=md5:"), replaced("Size=123456", "Size=-1"),
          replaced("Size=123456\r\n", "")}) {
        EXPECT_FALSE(updater::ReadLauncherReference(broken)) << broken;
    }
}

// A launcher asks for content paths only where the manifest shows that the server has them: the
// section the publisher writes, or what only the publisher writes (a chunk index, a release
// number). Digests and sizes alone, which anyone may write, show nothing.
TEST(ServerLayoutTest, OnlyAManifestCutByThePublisherSaysTheServerHasContentPaths) {
    const std::string entries =
        "[Version]\r\na.dat=sha256:" + std::string(64, 'a') + "\r\n[Size]\r\na.dat=3\r\n";
    const std::string index = "[Chunks]\r\na.dat=sha256:" + std::string(64, 'b') + ",72\r\n";
    struct Case {
        std::string manifest;
        bool has;
    };
    for (const Case& c : {
             Case{entries + updater::ContentSectionText(), true},
             Case{entries + "[content]\r\npaths=sha256\r\n", true},
             Case{entries + index, true},
             Case{entries + "[Release]\r\nNumber=7\r\nExpires=2030-01-01T00:00:00Z\r\n", true},
             Case{"", false},
             Case{entries, false},
             Case{entries + "[Content]\r\nPaths=md5\r\n", false},
             Case{entries + "[Content]\r\nFolder=sha256\r\n", false},
             Case{entries + "[Version]\r\nPaths=sha256\r\n", false},
             Case{entries + "[Chunks]\r\na.dat=2\r\n", false},
             Case{entries + "[Release]\r\nNumber=x\r\n", false},
         }) {
        EXPECT_EQ(updater::ServerHasContentPaths(c.manifest), c.has) << c.manifest;
    }
    EXPECT_EQ(updater::ContentSectionText(), "[Content]\r\nPaths=sha256\r\n");
}

}  // namespace
