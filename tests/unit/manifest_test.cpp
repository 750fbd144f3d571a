#include "updater/state/manifest.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

#include "platform/files.h"
#include "scoped_environment.h"
#include "temp_dir.h"

namespace {

TEST(DataDirectoryTest, IsAppDataPlusCalvenorWithNothingTrimmed) {
    {
        const ScopedEnvironment appData("AppData", "C:\\Users\\ann\\AppData\\Roaming");
        EXPECT_EQ(updater::DataDirectoryPath(), "C:\\Users\\ann\\AppData\\Roaming\\Calvenor\\");
    }
    {
        // The trailing backslash and space stay in the path, and the separator is still added
        // after them.
        const ScopedEnvironment appData("AppData", "D:\\odd\\ ");
        EXPECT_EQ(updater::DataDirectoryPath(), "D:\\odd\\ \\Calvenor\\");
    }
    const ScopedEnvironment appData("AppData", std::nullopt);
    // An unset variable counts as empty, which leaves a path from the root of the current drive.
    EXPECT_EQ(updater::DataDirectoryPath(), "\\Calvenor\\");
}

TEST(DataDirectoryTest, PrepareCreatesTheFolderAndItsPixmapSubfolder) {
    TempDir temp;
    const std::string data = temp.Windows() + "Calvenor\\";
    updater::PrepareDataDirectory(data);
    EXPECT_TRUE(std::filesystem::is_directory(temp.path() / "Calvenor" / "pixmap"));
    temp.Write("Calvenor/pixmap/kept.bmp", "x");
    // The second call finds both folders in place and must leave their contents alone.
    updater::PrepareDataDirectory(data);
    EXPECT_EQ(temp.Read("Calvenor/pixmap/kept.bmp"), "x");
}

TEST(DataDirectoryTest, AFileInThePlaceOfAFolderIsNotAFolderAndFailsSilently) {
    TempDir temp;
    temp.Write("Calvenor", "not a folder");
    // The call must return without throwing even though the folder cannot be created, and the file
    // in its way must survive.
    updater::PrepareDataDirectory(temp.Windows() + "Calvenor\\");
    EXPECT_EQ(temp.Read("Calvenor"), "not a folder");
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "Calvenor" / "pixmap"));
}

TEST(ManifestTest, MissingFileHasNoEntries) {
    TempDir temp;
    // A missing file is no error: it reads as a manifest without entries, so the caller's default
    // comes back.
    const updater::Manifest manifest(temp.Windows() + "VersionInfo.ini");
    EXPECT_TRUE(manifest.EntryNames().empty());
    EXPECT_EQ(manifest.Version("Calvenor.exe", "0.0000"), "0.0000");
}

TEST(ManifestTest, ReadsSectionVersionOnly) {
    TempDir temp;
    temp.Write("VersionInfo.ini",
               "[Other]\r\nx=9\r\n[Version]\r\nCalvenor.exe=1.0\r\npixmap\\a.bmp=2\r\n");
    const updater::Manifest manifest(temp.Windows() + "VersionInfo.ini");
    EXPECT_EQ(manifest.EntryNames(), (std::vector<std::string>{"Calvenor.exe", "pixmap\\a.bmp"}));
    EXPECT_EQ(manifest.Version("pixmap\\a.bmp", ""), "2");
    // "x" does exist, but under [Other], so the default is returned.
    EXPECT_EQ(manifest.Version("x", "none"), "none");
}

// Sizes are looked up as versions are, by the profile service's key for the name; only a whole
// number counts, and the first occurrence of a name answers.
TEST(ManifestTest, ReadsSizesOfSectionSizeByTheSameNameRules) {
    TempDir temp;
    temp.Write("VersionInfo.ini",
               "[Version]\r\npixmap\\a.bmp=2\r\n[Size]\r\nPIXMAP\\A.BMP = 1048576\r\n"
               "pixmap\\a.bmp=1\r\nzero.txt=0\r\nsigned.dat=+5\r\nhalf.dat=1.5\r\n"
               "word.dat=ten\r\nhuge.dat=18446744073709551616\r\nmax.dat=18446744073709551615\r\n"
               "dup.dat=x\r\ndup.dat=7\r\n");
    const updater::Manifest manifest(temp.Windows() + "VersionInfo.ini");
    // The first line for this name is spelled in capitals and has spaces around "=", yet it
    // answers before the later "=1".
    EXPECT_EQ(manifest.Size("pixmap\\a.bmp"), 1048576u);
    EXPECT_EQ(manifest.Size("zero.txt"), 0u);
    EXPECT_EQ(manifest.Size("max.dat"), 18446744073709551615u);
    // "huge.dat" is one more than the largest 64-bit number and must give no size rather than wrap
    // to 0. For "dup.dat" the first value, "x", is no number, and the later 7 is not tried in its
    // place.
    for (const char* ignored :
         {"signed.dat", "half.dat", "word.dat", "huge.dat", "dup.dat", "none"}) {
        EXPECT_EQ(manifest.Size(ignored), std::nullopt) << ignored;
    }
    // Names that appear only under [Size] do not become entries to update.
    EXPECT_EQ(manifest.EntryNames(), std::vector<std::string>{"pixmap\\a.bmp"});
}

struct StaleCase {
    const char* what;
    const char* newEntry;        // line in VersionInfo.ini, or "" for none
    const char* installedEntry;  // line in Version.ini, or "" for none; nullptr: no file
    bool fileExists;             // "old", 3 bytes
    bool stale;
    // The default lets the cases that are not about sizes leave this field out.
    const char* newSize = "";  // line in section Size of VersionInfo.ini, or "" for none
};

class EntryIsStaleTest : public ::testing::TestWithParam<StaleCase> {};

TEST_P(EntryIsStaleTest, Decides) {
    const StaleCase& c = GetParam();
    TempDir temp;
    // The [Size] header is written in every case, so an empty newSize tests a section without
    // entries, not a missing section.
    temp.Write("VersionInfo.ini",
               std::string("[Version]\r\n") + c.newEntry + "\r\n[Size]\r\n" + c.newSize + "\r\n");
    // nullptr leaves Version.ini out altogether, while "" writes one that has the section but no
    // entry.
    if (c.installedEntry != nullptr) {
        temp.Write("Version.ini", std::string("[Version]\r\n") + c.installedEntry + "\r\n");
    }
    // The three bytes of "old" are what the sizes in the table are measured against: 3 matches, 2,
    // 4 and 0 do not.
    if (c.fileExists) temp.Write("app.dll", "old");
    const updater::Manifests manifests(temp.Windows());
    EXPECT_EQ(manifests.EntryIsStale("app.dll"), c.stale) << c.what;
}

// An entry is stale if its file is missing, the version texts differ in any way, or a valid listed
// size differs from the file's. The two manifests have different defaults: a version absent from
// the new one reads "0.0000", whereas one absent from the installed one equals an empty value.
// That is why "app.dll=" without an installed manifest is not stale.
INSTANTIATE_TEST_SUITE_P(
    Table, EntryIsStaleTest,
    ::testing::Values(
        StaleCase{"same version, file present", "app.dll=1.1", "app.dll=1.1", true, false},
        StaleCase{"same version, file deleted", "app.dll=1.1", "app.dll=1.1", false, true},
        StaleCase{"text comparison, not numeric", "app.dll=1.10", "app.dll=1.1", true, true},
        StaleCase{"case counts", "app.dll=1.0a", "app.dll=1.0A", true, true},
        StaleCase{"older version is fetched too", "app.dll=0.9", "app.dll=1.0", true, true},
        StaleCase{"entry names match without case", "APP.DLL=2", "App.Dll=2", true, false},
        StaleCase{"no installed manifest", "app.dll=1.0", nullptr, true, true},
        StaleCase{"no installed manifest, empty new value", "app.dll=", nullptr, true, false},
        StaleCase{"not in installed manifest", "app.dll=1.0", "other=1.0", true, true},
        StaleCase{"absent from new reads 0.0000", "", "app.dll=0.0000", true, false},
        StaleCase{"same version and size", "app.dll=1.1", "app.dll=1.1", true, false, "app.dll=3"},
        StaleCase{"same version, file cut short", "app.dll=1.1", "app.dll=1.1", true, true,
                  "app.dll=4"},
        StaleCase{"same version, file longer", "app.dll=1.1", "app.dll=1.1", true, true,
                  "app.dll=2"},
        StaleCase{"a size of 0 for a file that is not empty", "app.dll=1.1", "app.dll=1.1", true,
                  true, "app.dll=0"},
        StaleCase{"a size that is no number is none", "app.dll=1.1", "app.dll=1.1", true, false,
                  "app.dll=x"},
        StaleCase{"another entry's size", "app.dll=1.1", "app.dll=1.1", true, false, "other=4"}));

TEST(EntryIsStaleTest, AFolderIsNotTheFile) {
    TempDir temp;
    temp.Write("VersionInfo.ini", "[Version]\r\npixmap=1\r\n");
    temp.Write("Version.ini", "[Version]\r\npixmap=1\r\n");
    std::filesystem::create_directory(temp.path() / "pixmap");
    // Both versions are equal and the path exists, so only the check that it is a file can make
    // this entry stale.
    EXPECT_TRUE(updater::Manifests(temp.Windows()).EntryIsStale("pixmap"));
}

// The manifest that the rotation would install, read as the pass reads manifests.
updater::Manifest InstalledAfterRotation(const TempDir& temp, updater::Manifests& manifests) {
    manifests.Install();
    return updater::Manifest(temp.Windows() + "Version.ini");
}

TEST(ManifestsTest, KeepInstalledVersionKeepsEveryFactOfTheInstalledRelease) {
    TempDir temp;
    const std::string oldIndex = "sha256:" + std::string(64, 'a') + ",90";
    const std::string newIndex = "sha256:" + std::string(64, 'b') + ",95";
    temp.Write("VersionInfo.ini",
               "[Version]\r\nkept.dll=2\r\nfresh.dll=1\r\nempty.dll=3\r\nother.dll=5\r\n"
               "[Size]\r\nkept.dll=200\r\nfresh.dll=10\r\nempty.dll=30\r\nother.dll=50\r\n"
               "[Chunks]\r\nkept.dll=" +
                   newIndex + "\r\nfresh.dll=" + newIndex + "\r\n[Release]\r\nNumber=7\r\n");
    // kept.dll: every fact of the earlier release; empty.dll: no size and no index there.
    temp.Write("Version.ini",
               "[Version]\r\nkept.dll=1\r\nempty.dll=\r\n[Size]\r\nkept.dll=100\r\n"
               "[Chunks]\r\nkept.dll=" +
                   oldIndex + "\r\n");
    updater::Manifests manifests(temp.Windows());
    for (const char* name : {"kept.dll", "fresh.dll", "empty.dll"}) {
        manifests.KeepInstalledVersion(name);
    }
    // The walk goes on with what the rotation will record.
    EXPECT_EQ(manifests.New().FindVersion("kept.dll"), "1");
    EXPECT_EQ(manifests.New().Size("kept.dll"), 100u);
    EXPECT_EQ(manifests.New().ChunkIndex("kept.dll")->sha256, std::string(64, 'a'));
    EXPECT_EQ(manifests.New().FindVersion("fresh.dll"), std::nullopt);

    const updater::Manifest installed = InstalledAfterRotation(temp, manifests);
    struct Case {
        const char* name;
        updater::EntryFacts facts;
    };
    for (const Case& c : {Case{"kept.dll", {"1", "100", oldIndex}},
                          Case{"fresh.dll", {std::nullopt, std::nullopt, std::nullopt}},
                          Case{"empty.dll", {"", std::nullopt, std::nullopt}},
                          Case{"other.dll", {"5", "50", std::nullopt}}}) {
        const updater::EntryFacts facts = installed.Facts(c.name);
        EXPECT_EQ(facts.version, c.facts.version) << c.name;
        EXPECT_EQ(facts.size, c.facts.size) << c.name;
        EXPECT_EQ(facts.chunkIndex, c.facts.chunkIndex) << c.name;
    }
    EXPECT_EQ(installed.EntryNames(),
              (std::vector<std::string>{"kept.dll", "empty.dll", "other.dll"}));
    EXPECT_NE(temp.Read("Version.ini").find("[Release]\r\nNumber=7\r\n"), std::string::npos);
}

TEST(ManifestTest, AValueIsWrittenSoThatItReadsBackTheSame) {
    for (const std::string version : {" x", "x ", "\"x\"", "'x'", "\"", "", "1.0"}) {
        TempDir temp;
        updater::Manifest manifest(temp.Windows() + "VersionInfo.ini");
        manifest.SetFacts("a.dll", {version, " 7", std::nullopt});
        EXPECT_EQ(manifest.FindVersion("a.dll"), version);
        temp.Write("Version.ini", manifest.Text());
        const updater::Manifest again(temp.Windows() + "Version.ini");
        EXPECT_EQ(again.FindVersion("a.dll"), version) << "[" << version << "]";
        EXPECT_EQ(again.Facts("a.dll").size, " 7") << "[" << version << "]";
    }
}

// "[x" with the version "1]" would be written as "[x=1]", a section header that hides every later
// entry: such an entry is not written at all, and nothing else of it either.
TEST(ManifestTest, AnEntryThatWouldNotReadBackIsRemoved) {
    TempDir temp;
    temp.Write("VersionInfo.ini", "[Version]\r\n[x=1\r\nb.dll=2\r\n[Size]\r\n[x=4\r\n");
    updater::Manifest manifest(temp.Windows() + "VersionInfo.ini");
    manifest.SetFacts("[x", {"1]", "5", std::nullopt});
    EXPECT_EQ(manifest.FindVersion("[x"), std::nullopt);
    temp.Write("Version.ini", manifest.Text());
    const updater::Manifest again(temp.Windows() + "Version.ini");
    EXPECT_EQ(again.EntryNames(), std::vector<std::string>{"b.dll"});
    EXPECT_EQ(again.Facts("[x").size, std::nullopt);
}

TEST(ManifestsTest, KeepInstalledVersionCoversEveryDuplicateOfTheName) {
    for (const char* installed : {"", "a.dll=1\r\n"}) {
        TempDir temp;
        temp.Write(
            "VersionInfo.ini",
            "[Version]\r\na.dll=2\r\nb.dll=1\r\nA.DLL=3\r\n[Size]\r\na.dll=2\r\nA.dll=3\r\n");
        temp.Write("Version.ini", std::string("[Version]\r\n") + installed);
        updater::Manifests manifests(temp.Windows());
        manifests.KeepInstalledVersion("a.dll");
        const auto expected = *installed == '\0' ? std::nullopt : std::optional<std::string>("1");
        EXPECT_EQ(manifests.New().FindVersion("a.dll"), expected) << installed;
        const updater::Manifest fresh = InstalledAfterRotation(temp, manifests);
        EXPECT_EQ(fresh.FindVersion("a.dll"), expected) << installed;
        EXPECT_EQ(fresh.Facts("a.dll").size, std::nullopt) << installed;
        EXPECT_EQ(fresh.FindVersion("b.dll"), "1") << installed;
    }
}

TEST(ManifestsTest, EntriesThePassDidNotLookAtKeepTheirInstalledVersion) {
    TempDir temp;
    temp.Write("VersionInfo.ini", "[Version]\r\nseen.dll=2\r\nold.dll=2\r\nnew.dll=1\r\n");
    temp.Write("Version.ini", "[Version]\r\nseen.dll=1\r\nold.dll=1\r\n");
    updater::Manifests manifests(temp.Windows());
    manifests.KeepInstalledVersionsOfOthers({"SEEN.dll"});
    const updater::Manifest fresh = InstalledAfterRotation(temp, manifests);
    EXPECT_EQ(fresh.EntryNames(), (std::vector<std::string>{"seen.dll", "old.dll"}));
    EXPECT_EQ(fresh.FindVersion("seen.dll"), "2");
    EXPECT_EQ(fresh.FindVersion("old.dll"), "1");
}

// A pass that ended before its rotation noted the entries whose files it replaced: each counts as
// not installed, whatever the installed manifest says, until a rotation records it again.
TEST(ManifestsTest, AnEntryNotedAsReplacedIsNotInstalledUntilTheRotation) {
    TempDir temp;
    temp.Write("VersionInfo.ini", "[Version]\r\na.dat=A0\r\nb.dat=B0\r\n");
    temp.Write("Version.ini", "[Version]\r\na.dat=A0\r\nb.dat=B0\r\n[Size]\r\na.dat=4\r\n");
    temp.Write("a.dat", "A1A1");
    temp.Write("b.dat", "B0");
    updater::Manifests({temp.Windows()}).NoteReplacing("A.DAT");
    updater::Manifests manifests(temp.Windows());
    EXPECT_TRUE(manifests.EntryIsStale("a.dat"));
    EXPECT_FALSE(manifests.EntryIsStale("b.dat"));
    EXPECT_EQ(manifests.Installed().Facts("a.dat").size, std::nullopt);
    // The fetch of a.dat failed: the rotation records it as not installed, and forgets the note.
    manifests.KeepInstalledVersion("a.dat");
    const updater::Manifest installed = InstalledAfterRotation(temp, manifests);
    EXPECT_EQ(installed.EntryNames(), std::vector<std::string>{"b.dat"});
    EXPECT_FALSE(temp.Exists("[replaced]"));
}

TEST(ManifestTest, ReadsAManifestOfTwentyThousandEntriesWhole) {
    TempDir temp;
    std::string content = "[Version]\r\n";
    for (int i = 0; i < 20000; ++i) {
        content +=
            "pixmap\\texture" + std::to_string(100000 + i) + ".bmp=" + std::to_string(i) + "\r\n";
    }
    const std::string longValue(3000, 'v');
    content += "last.dll=" + longValue + "\r\n";
    temp.Write("VersionInfo.ini", content);
    const updater::Manifest manifest(temp.Windows() + "VersionInfo.ini");
    // The count is the 20,000 generated entries plus "last.dll". ASSERT is needed because the next
    // line indexes the list.
    ASSERT_EQ(manifest.EntryNames().size(), 20001u);
    EXPECT_EQ(manifest.EntryNames()[19999], "pixmap\\texture119999.bmp");
    EXPECT_EQ(manifest.Version("PIXMAP\\texture119999.bmp", ""), "19999");
    EXPECT_EQ(manifest.Version("last.dll", ""), longValue);
}

TEST(ContentDigestTest, OnlyTheDigestFormNamesADigest) {
    const std::string hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string upper = hex;
    // The cast to unsigned char is required: std::toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string version;
        std::optional<std::string> digest;
    };
    // A digest is the exact lower-case prefix "sha256:" followed by 64 hex digits. The digits may
    // be in either case and come back in lower case. One digit more or fewer, a "g" among them, or
    // another prefix gives nullopt, and such text remains an ordinary version.
    for (const Case& c :
         {Case{"sha256:" + hex, hex}, Case{"sha256:" + upper, hex}, Case{"1.0.3", std::nullopt},
          Case{"sha256:" + hex + "0", std::nullopt}, Case{"sha256:" + hex.substr(1), std::nullopt},
          Case{"sha256:" + hex.substr(1) + "g", std::nullopt}, Case{"SHA256:" + hex, std::nullopt},
          Case{"md5:" + hex, std::nullopt}, Case{"sha256:", std::nullopt}}) {
        EXPECT_EQ(updater::ContentDigestOf(c.version), c.digest) << c.version;
    }
}

TEST(InstallTest, NewManifestReplacesTheInstalledOneAsItIs) {
    TempDir temp;
    const std::string text = "; published\r\n[Version]\r\n a.dll = 1 \r\n[Release]\r\nNumber=3\r\n";
    temp.Write("VersionInfo.ini", text);
    temp.Write("Version.ini", "old");
    updater::Manifests(temp.Windows()).Install();
    EXPECT_EQ(temp.Read("Version.ini"), text);
    EXPECT_FALSE(temp.Exists("VersionInfo.ini"));
    EXPECT_FALSE(temp.Exists("Version.ini.partial"));

    temp.Write("VersionInfo.ini", "[Version]\r\nfirst=1\r\n");
    std::filesystem::remove(temp.path() / "Version.ini");
    updater::Manifests(temp.Windows()).Install();
    EXPECT_EQ(temp.Read("Version.ini"), "[Version]\r\nfirst=1\r\n");
}

TEST(InstallTest, WithoutANewManifestTheInstalledOneStays) {
    TempDir temp;
    temp.Write("Version.ini", "installed");
    updater::Manifests(temp.Windows()).Install();
    EXPECT_EQ(temp.Read("Version.ini"), "installed");
}

}  // namespace
