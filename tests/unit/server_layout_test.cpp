#include "updater/server_layout.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/digest.h"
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

}  // namespace
