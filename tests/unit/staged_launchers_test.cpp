// The newer launchers kept in the data directory: which are started, which are passed over, and
// the record of those that failed at their start.
#include "updater/staged_launchers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.h"
#include "updater/entry_name.h"

namespace {

using updater::ProgramVersion;

// The parse result is dereferenced unchecked, so `text` must be a version ParseVersionText
// accepts.
ProgramVersion V(const char* text) { return *updater::ParseVersionText(text); }

class StagedLaunchersTest : public ::testing::Test {
  protected:
    // TempDir::Write creates the missing folder too, so a test that stages nothing has no
    // "[launcher]" folder at all.
    void Stage(const char* fileName) { temp.Write(std::string("[launcher]/") + fileName, "MZ"); }

    TempDir temp;
    // Must stay declared after `temp`, whose path its initializer reads.
    updater::StagedLaunchers staged{temp.Windows()};
};

TEST_F(StagedLaunchersTest, NamesItsFilesByVersionInAFolderNoEntryCanTake) {
    EXPECT_EQ(updater::StagedLauncherName(V("1.20.0.3")),
              "[launcher]\\Calvenor_System-1.20.0.3.exe");
    EXPECT_EQ(staged.Path(V("2.0.0.0")),
              temp.Windows() + "[launcher]\\Calvenor_System-2.0.0.0.exe");
    // If a manifest entry could take these names, a release's file could overwrite a staged
    // launcher or the record of refusals.
    for (const char* name :
         {"[launcher]\\Calvenor_System-2.0.0.0.exe", "[launcher]\\refused.txt"}) {
        EXPECT_FALSE(updater::IsUsableEntryName(name, temp.Windows())) << name;
    }
}

TEST_F(StagedLaunchersTest, OffersOnlyHigherVersionsHighestFirst) {
    EXPECT_TRUE(staged.Above(V("1.0.0.0")).empty()) << "no folder yet";
    for (const char* name : {"Calvenor_System-1.0.0.0.exe", "Calvenor_System-0.9.0.0.exe",
                             "Calvenor_System-1.0.0.1.exe", "Calvenor_System-1.10.0.0.exe",
                             "Calvenor_System-1.2.0.0.exe", "Calvenor_System-3.0.0.0.exe.partial",
                             "Calvenor_System-4.0.0.exe", "Calvenor_System-05.0.0.0.exe",
                             "calvenor_system-6.0.0.0.exe", "refused.txt"}) {
        Stage(name);
    }
    EXPECT_EQ(staged.Above(V("1.0.0.0")),
              (std::vector<ProgramVersion>{V("1.10.0.0"), V("1.2.0.0"), V("1.0.0.1")}));
    EXPECT_TRUE(staged.Above(V("1.10.0.0")).empty());
}

TEST_F(StagedLaunchersTest, ARefusedVersionIsRemovedAndNeverOfferedAgain) {
    Stage("Calvenor_System-2.0.0.0.exe");
    Stage("Calvenor_System-3.0.0.0.exe");
    staged.Refuse(V("3.0.0.0"));
    EXPECT_FALSE(temp.Exists("[launcher]/Calvenor_System-3.0.0.0.exe"));
    EXPECT_TRUE(staged.Refused(V("3.0.0.0")));
    EXPECT_FALSE(staged.Refused(V("2.0.0.0")));
    Stage("Calvenor_System-3.0.0.0.exe");
    EXPECT_EQ(staged.Above(V("1.0.0.0")), std::vector<ProgramVersion>{V("2.0.0.0")});
    staged.Refuse(V("2.0.0.0"));
    // The repeat finds the file gone and the version recorded; it must add no second line.
    staged.Refuse(V("2.0.0.0"));
    // Lines stand in order of refusal, not of version.
    EXPECT_EQ(temp.Read("[launcher]/refused.txt"), "3.0.0.0\r\n2.0.0.0\r\n");
    EXPECT_TRUE(staged.Above(V("1.0.0.0")).empty());
}

TEST_F(StagedLaunchersTest, ARecordThatIsNotTheLaunchersOwnRefusesOnlyTheVersionsItNames) {
    Stage("Calvenor_System-2.0.0.0.exe");
    Stage("Calvenor_System-3.0.0.0.exe");
    // Only the second line is exactly a version; the leading space and the trailing " x" keep the
    // other two from refusing 2.0.0.0.
    temp.Write("[launcher]/refused.txt", "junk\r\n3.0.0.0\r\n 2.0.0.0\r\n2.0.0.0 x\n");
    EXPECT_EQ(staged.Above(V("1.0.0.0")), std::vector<ProgramVersion>{V("2.0.0.0")});
    temp.Write("[launcher]/refused.txt", std::string(64 * 1024 + 1, '\n'));
    EXPECT_EQ(staged.Above(V("1.0.0.0")).size(), 2u) << "an overlong record is not read";
}

}  // namespace
