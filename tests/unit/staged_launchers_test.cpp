// The newer launchers kept in the data directory: which are started, which are withdrawn, their
// trials, and the record that holds them.
#include "updater/state/staged_launchers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/ecdsa.h"
#include "temp_dir.h"
#include "updater/contract/entry_name.h"
#include "updater/contract/signed_manifest.h"
#include "updater/limits.h"

namespace {

using updater::LauncherRecord;
using updater::ProgramVersion;
using updater::StagedLauncher;
using Start = updater::LauncherHandOver::Start;
using Strings = std::vector<std::string>;

// The result is dereferenced unchecked, so only texts that parse as a version belong here.
ProgramVersion V(const char* text) { return *updater::ParseVersionText(text); }
// A digest of the record's form, made of one repeated digit.
std::string D(char digit) { return std::string(64, digit); }

// Gives each test a data directory in a temporary folder and looks at what the calls leave there:
// launcher files named by version and the record launchers.txt, both under [launcher]. Tests write
// these files behind the back of `staged`, which has to answer from the disk as it is now and not
// from an earlier reading.
class StagedLaunchersTest : public ::testing::Test {
  protected:
    // Two bytes stand for a launcher. Tests pair the file with made-up digests such as D('2') and
    // still expect it as a candidate, so candidates are chosen by file name and recorded digest,
    // not by content.
    void Stage(const std::string& fileName) { temp.Write("[launcher]/" + fileName, "MZ"); }
    void StageVersion(const char* version) {
        Stage(std::string("Calvenor_System-") + version + ".exe");
    }
    bool Staged(const char* version) const {
        return temp.Exists(std::string("[launcher]/Calvenor_System-") + version + ".exe");
    }
    // Replaces the whole record, in the form the code itself writes.
    void WriteRecord(const LauncherRecord& record) {
        temp.Write("[launcher]/launchers.txt", updater::LauncherRecordText(record));
    }
    LauncherRecord Record() const {
        return updater::ParseLauncherRecord(temp.Read("[launcher]/launchers.txt"));
    }
    // Looks at the first trial only, so it suits tests that keep one launcher on trial. -1 tells
    // the absence of a trial from a trial with 0 ends.
    int Ends() const {
        const LauncherRecord record = Record();
        return record.trials.empty() ? -1 : record.trials.front().ends;
    }

    // Has to stay above `staged`: members are initialised in the order of their declaration, and
    // `staged` takes its path from this one.
    TempDir temp;
    updater::StagedLaunchers staged{temp.Windows()};
};

TEST_F(StagedLaunchersTest, NamesItsFilesByVersionInAFolderNoEntryCanTake) {
    EXPECT_EQ(updater::StagedLauncherName(V("1.20.0.3")),
              "[launcher]\\Calvenor_System-1.20.0.3.exe");
    EXPECT_EQ(staged.Path(V("2.0.0.0")),
              temp.Windows() + "[launcher]\\Calvenor_System-2.0.0.0.exe");
    // If a manifest entry could bear one of these names, installing it could replace a staged
    // launcher or the record.
    for (const char* name :
         {"[launcher]\\Calvenor_System-2.0.0.0.exe", "[launcher]\\launchers.txt"}) {
        EXPECT_FALSE(updater::IsUsableEntryName(name, temp.Windows())) << name;
    }
}

TEST_F(StagedLaunchersTest, TheRecordIsReadAsOutsideBytes) {
    // In order: the trials, each with version, digest and ends counted; the digests given up; the
    // refused digests, each with the version of the launcher whose checks refused it.
    const LauncherRecord record{
        {{V("2.0.0.0"), D('a'), 1}}, {D('b'), D('c')}, {{D('d'), V("1.0.0.0")}}};
    const std::string text = updater::LauncherRecordText(record);
    EXPECT_EQ(text, "trial 2.0.0.0 " + D('a') + " 1\r\ngiven-up " + D('b') + "\r\ngiven-up " +
                        D('c') + "\r\nrefused " + D('d') + " 1.0.0.0\r\n");
    // Reading the text and writing it again must lose nothing and keep the order.
    EXPECT_EQ(updater::LauncherRecordText(updater::ParseLauncherRecord(text)), text);

    // Each line below is passed over.
    for (const std::string& line : Strings{
             "trial 2.0.0.0 " + D('a') + " 3",    // more ends than a trial has
             "trial 2.0.0.0 " + D('A') + " 1",    // upper-case digits
             "trial 2.0.0 " + D('a') + " 1",      // not a version
             "trial 2.0.0.0 " + D('a') + " 1 x",  // a word more
             "trial  2.0.0.0 " + D('a') + " 1",   // two spaces
             "given-up " + D('b').substr(1),      // a digit short
             "refused " + D('d'),                 // no checker
             "refused " + D('d') + " 1.0.0.0\n",  // LF only: the line runs on
             std::string("junk"),
         }) {
        SCOPED_TRACE(line);
        const LauncherRecord read = updater::ParseLauncherRecord(line + "\r\n");
        EXPECT_EQ(updater::LauncherRecordText(read), "");
    }
    // A trial line of a version that an earlier one has is passed over.
    const LauncherRecord two =
        updater::ParseLauncherRecord("trial 2.0.0.0 " + D('a') + " 1\r\ntrial 3.0.0.0 " + D('b') +
                                     " 0\r\ntrial 2.0.0.0 " + D('c') + " 0\r\n");
    ASSERT_EQ(two.trials.size(), 2u);
    EXPECT_EQ(two.trials[0].sha256, D('a'));
    EXPECT_EQ(two.trials[1].version, V("3.0.0.0"));
}

TEST_F(StagedLaunchersTest, TheRecordKeepsTheLatestDigestsAndAnOverlongOneIsNotRead) {
    LauncherRecord record;
    std::string text;
    // Ten more than are remembered, so the ten oldest have to go.
    for (std::size_t i = 0; i < updater::kMostRememberedLaunchers + 10; ++i) {
        std::string digest = D('0');
        const std::string number = std::to_string(i);
        // Writes the number over the last zeros and keeps the length at 64: 12 gives 62 zeros and
        // then `12`. Each digest is therefore different and shows its place in the list.
        digest.replace(64 - number.size(), number.size(), number);
        record.givenUp.push_back(digest);
        record.refused.push_back({digest, V("1.0.0.0")});
        text += "given-up " + digest + "\r\nrefused " + digest + " 1.0.0.0\r\n";
    }
    // The first text comes from the writer. The second holds every line, put together by hand, so
    // there the reader has to drop the oldest by itself.
    for (const LauncherRecord& kept :
         {updater::ParseLauncherRecord(updater::LauncherRecordText(record)),
          updater::ParseLauncherRecord(text)}) {
        ASSERT_EQ(kept.givenUp.size(), updater::kMostRememberedLaunchers);
        ASSERT_EQ(kept.refused.size(), updater::kMostRememberedLaunchers);
        EXPECT_EQ(kept.givenUp.back(), record.givenUp.back());
        EXPECT_EQ(kept.givenUp.front(), record.givenUp[10]);
    }
    // The writer must stay within the length the reader takes; otherwise a record that has grown
    // full would be ignored whole, with all the digests it holds.
    EXPECT_LE(updater::LauncherRecordText(record).size(), updater::kLongestLauncherRecord);

    WriteRecord({{}, {D('a')}, {}});
    EXPECT_TRUE(staged.Refuses(D('a'), V("1.0.0.0")));
    // The given-up line is well formed and comes first, but the padding alone fills the limit, so
    // the file is too long by that line.
    temp.Write("[launcher]/launchers.txt",
               "given-up " + D('a') + "\r\n" + std::string(updater::kLongestLauncherRecord, '\n'));
    EXPECT_FALSE(staged.Refuses(D('a'), V("1.0.0.0"))) << "an overlong record is not read";
}

// Which staged launchers may be started, and which the installed release withdraws.
TEST_F(StagedLaunchersTest, OnlyTheTrialAndTheInstalledReleasesLauncherStay) {
    struct Case {
        const char* what;
        std::vector<LauncherRecord::Trial> trials;
        std::optional<updater::LauncherReference> installed;
        std::vector<StagedLauncher> candidates;
        Strings kept;
    } const cases[] = {
        {"neither", {}, std::nullopt, {}, {"1.0.0.0"}},
        {"the installed release's",
         {},
         updater::LauncherReference{V("2.0.0.0"), D('2'), 2},
         {{V("2.0.0.0"), D('2'), false}},
         {"1.0.0.0", "2.0.0.0"}},
        {"on trial, and the installed release's below it",
         {{V("3.0.0.0"), D('3'), 1}},
         updater::LauncherReference{V("2.0.0.0"), D('2'), 2},
         {{V("3.0.0.0"), D('3'), true}, {V("2.0.0.0"), D('2'), false}},
         {"1.0.0.0", "2.0.0.0", "3.0.0.0"}},
        {"the installed release names this launcher's own version",
         {{V("1.2.0.0"), D('c'), 0}},
         updater::LauncherReference{V("1.0.0.0"), D('1'), 2},
         {{V("1.2.0.0"), D('c'), true}},
         {"1.0.0.0", "1.2.0.0"}},
        {"one the installed release names below this launcher's version stays, not started",
         {},
         updater::LauncherReference{V("0.9.0.0"), D('9'), 2},
         {},
         {"0.9.0.0", "1.0.0.0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture lives for the whole test, so files and record of the previous case would
        // otherwise count in this one.
        std::filesystem::remove_all(temp.path() / "[launcher]");
        for (const char* version : {"0.9.0.0", "1.0.0.0", "1.2.0.0", "2.0.0.0", "3.0.0.0"}) {
            StageVersion(version);
        }
        // Three numbers are not a version of the four-part form, so Withdraw must leave this file
        // alone.
        Stage("Calvenor_System-4.0.0.exe");
        WriteRecord({c.trials, {}, {}});
        // Asked before Withdraw, while all five versions are still on disk, so the choice cannot
        // come from files being absent.
        EXPECT_EQ(staged.Candidates(V("1.0.0.0"), c.installed), c.candidates);
        staged.Withdraw(V("1.0.0.0"), c.installed);
        Strings kept;
        for (const char* version : {"0.9.0.0", "1.0.0.0", "1.2.0.0", "2.0.0.0", "3.0.0.0"}) {
            if (Staged(version)) kept.push_back(version);
        }
        EXPECT_EQ(kept, c.kept);
        EXPECT_TRUE(temp.Exists("[launcher]/Calvenor_System-4.0.0.exe")) << "not a staged name";
        EXPECT_TRUE(temp.Exists("[launcher]/launchers.txt"));
    }
}

TEST_F(StagedLaunchersTest, GivenUpAndRefusedLaunchersAreNoCandidates) {
    StageVersion("2.0.0.0");
    StageVersion("3.0.0.0");
    const updater::LauncherReference installed{V("2.0.0.0"), D('2'), 2};
    WriteRecord({{{V("3.0.0.0"), D('3'), 2}}, {D('2')}, {}});
    EXPECT_EQ(staged.Candidates(V("1.0.0.0"), installed),
              (std::vector<StagedLauncher>{{V("3.0.0.0"), D('3'), true}}));
    // A refusal by the checks of another launcher (one that trusts another publisher) holds
    // only for that one; the start it counted did not happen.
    staged.RefuseByChecks(V("3.0.0.0"), D('3'), V("2.0.0.0"));
    EXPECT_FALSE(Staged("3.0.0.0"));
    // The start that did not happen is taken back from the count: 2 becomes 1.
    EXPECT_EQ(Ends(), 1);
    // The refusal removed the file. It is staged again so that the next answers depend on the
    // record alone.
    StageVersion("3.0.0.0");
    EXPECT_TRUE(staged.Refuses(D('3'), V("2.0.0.0")));
    EXPECT_FALSE(staged.Refuses(D('3'), V("1.0.0.0")));
    EXPECT_EQ(staged.Candidates(V("1.0.0.0"), installed),
              (std::vector<StagedLauncher>{{V("3.0.0.0"), D('3'), true}}));
    staged.RefuseByChecks(V("3.0.0.0"), D('3'), V("1.0.0.0"));
    staged.RefuseByChecks(V("3.0.0.0"), D('3'), V("1.0.0.0"));
    EXPECT_EQ(Record().refused.size(), 2u);
    StageVersion("3.0.0.0");
    EXPECT_EQ(staged.Candidates(V("1.0.0.0"), installed), std::vector<StagedLauncher>{});
}

// A trial as the hand-overs and the passes of the launcher on trial move it. Each step is one
// call; `ends` is the trial's count after it (-1: no trial), `started` what BeginHandOver said.
TEST_F(StagedLaunchersTest, ALauncherIsGivenUpOnlyAfterTwoEndsInARowOnTrial) {
    // The same version and digest both times; only the last field differs, true for a launcher
    // still on trial and false for one that is not.
    const StagedLauncher fetched{V("2.0.0.0"), D('2'), true};
    const StagedLauncher proven{V("2.0.0.0"), D('2'), false};
    enum Step { Begin, BeginProven, Failed, FailedProven, Completed, Closed };
    // BeginHandOver counts an end in advance, so a launcher killed without a word is counted too.
    // Two Begins make 1 and 2; a third finds 2, answers false and gives the launcher up. Failed
    // adds nothing to what its Begin counted, but gives up at once when the count stands at 2.
    // Closed takes the count back, from 1 to 0, and Completed drops the trial.
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<bool> started;
        int ends;
        bool givenUp;
    } const cases[] = {
        {"one kill is no verdict", {Begin, Begin}, {true, true}, 2, false},
        {"a third start after two ends gives it up",
         {Begin, Begin, Begin},
         {true, true, false},
         -1,
         true},
        {"ended at its start twice: given up at once",
         {Begin, Failed, Begin, Failed},
         {true, true},
         -1,
         true},
        {"ended at its start once: no verdict", {Begin, Failed}, {true}, 1, false},
        {"a Close by the player does not count",
         {Begin, Closed, Begin, Closed, Begin},
         {true, true, true},
         1,
         false},
        {"a completed pass ends the trial", {Begin, Begin, Completed}, {true, true}, -1, false},
        {"one that completed a pass and then ends at its start is on trial again",
         {Begin, Completed, BeginProven, FailedProven, BeginProven, Failed},
         {true, true, true},
         -1,
         true},
        {"a launcher that completed a pass is not on trial again",
         {Begin, Completed, BeginProven, BeginProven, BeginProven},
         {true, true, true, true},
         -1,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears files and record together, so every case begins without a trial.
        std::filesystem::remove_all(temp.path() / "[launcher]");
        StageVersion("1.5.0.0");
        StageVersion("2.0.0.0");
        std::vector<bool> started;
        for (const Step step : c.steps) {
            switch (step) {
                case Begin:
                    started.push_back(staged.BeginHandOver(fetched));
                    break;
                case BeginProven:
                    // Counts nothing while no trial is recorded: three such starts in a row after
                    // a completed pass leave the record without a trial.
                    started.push_back(staged.BeginHandOver(proven));
                    break;
                case Failed:
                    staged.HandOverFailed(fetched);
                    break;
                case FailedProven:
                    // Puts the launcher back on trial, so that one more failed start gives it up.
                    staged.HandOverFailed(proven);
                    break;
                case Completed:
                    staged.PassCompleted(V("2.0.0.0"));
                    break;
                case Closed:
                    staged.PassClosed(V("2.0.0.0"));
                    break;
            }
        }
        EXPECT_EQ(started, c.started);
        // -1 comes out both for a trial that ended well and for a launcher given up; the two
        // checks below tell them apart.
        EXPECT_EQ(Ends(), c.ends);
        // None of the steps records a refusal by checks, so true can come only from the given-up
        // digests.
        EXPECT_EQ(staged.Refuses(D('2'), V("1.0.0.0")), c.givenUp);
        EXPECT_EQ(Staged("2.0.0.0"), !c.givenUp);
    }
}

// The launcher on trial hands over to one that its checks refuse (it trusts another publisher):
// its own trial stays as it was.
TEST_F(StagedLaunchersTest, ATrialOutlivesAHandOverThatTheChecksRefused) {
    StageVersion("2.0.0.0");
    ASSERT_TRUE(staged.BeginHandOver({V("2.0.0.0"), D('2'), true}));
    StageVersion("3.0.0.0");
    ASSERT_TRUE(staged.BeginHandOver({V("3.0.0.0"), D('3'), true}));
    staged.RefuseByChecks(V("3.0.0.0"), D('3'), V("2.0.0.0"));
    EXPECT_EQ(temp.Read("[launcher]/launchers.txt"),
              "trial 2.0.0.0 " + D('2') + " 1\r\nrefused " + D('3') + " 2.0.0.0\r\n");
}

TEST_F(StagedLaunchersTest, ACompletedPassRemovesTheStagedVersionsBelowItOnly) {
    for (const char* version : {"1.5.0.0", "2.0.0.0", "3.0.0.0"}) StageVersion(version);
    // One trial lies above the launcher that completes its pass and one below, so the test shows
    // that trial lines are cut at the same version as the files.
    WriteRecord({{{V("3.0.0.0"), D('3'), 1}, {V("1.5.0.0"), D('1'), 1}}, {}, {}});
    staged.PassCompleted(V("2.0.0.0"));
    EXPECT_FALSE(Staged("1.5.0.0"));
    EXPECT_TRUE(Staged("2.0.0.0"));
    EXPECT_TRUE(Staged("3.0.0.0"));
    EXPECT_EQ(temp.Read("[launcher]/launchers.txt"), "trial 3.0.0.0 " + D('3') + " 1\r\n")
        << "another launcher's trial is not this one's; one below it goes with its file";
}

// The hand-over at the start of a run, with a recording stand-in for the start itself.
class HandOverAtStartTest : public StagedLaunchersTest {
  protected:
    // Starts nothing: it notes what it was asked to start and returns what `answer` says, so the
    // test decides how each launcher fares.
    class Recorder final : public updater::LauncherHandOver {
      public:
        Start StartNewer(const std::string&, const ProgramVersion& version,
                         const std::string& sha256) override {
            started.push_back(updater::VersionText(version) + " " + sha256.substr(0, 1));
            return answer(version);
        }
        // Unless a test replaces this, the first launcher tried runs and the hand-over ends there.
        std::function<Start(const ProgramVersion&)> answer = [](const ProgramVersion&) {
            return Start::Running;
        };
        Strings started;
    };

    // The installed manifest, signed with the test's key, naming the launcher `version` of
    // digest D(digit).
    void Install(const char* version, char digit) {
        std::string text = "[Version]\r\n";
        // The size of 100 is not that of the two-byte staged file, yet the tests expect the start:
        // the hand-over passes version and digest on without measuring the file.
        text += updater::LauncherSectionText({V(version), D(digit), 100});
        temp.Write("Version.ini", text + updater::SignatureSection(
                                             {platform::SignEcdsa(key, text.data(), text.size())}));
    }
    bool Run() { return updater::HandOverToStagedLauncher(temp.Windows(), V("1.0.0.0"), recorder); }

    const platform::EcdsaKeyPair key = platform::GenerateEcdsaKeyPair();
    Recorder recorder;
};

TEST_F(HandOverAtStartTest, HandsOverToTheInstalledReleasesLauncherOnly) {
    // No record is written, so neither launcher is on trial and the manifest alone decides between
    // them.
    for (const char* version : {"2.0.0.0", "3.0.0.0"}) StageVersion(version);
    Install("2.0.0.0", '2');
    EXPECT_TRUE(Run());
    EXPECT_EQ(recorder.started, Strings{"2.0.0.0 2"});
    EXPECT_FALSE(Staged("3.0.0.0")) << "no release names it";
    EXPECT_FALSE(temp.Exists("[launcher]/launchers.txt"))
        << "a launcher that passed is on no trial";

    // After a failed entry the walk gives it its installed facts: the signature no longer
    // verifies, and the release still names 2.0.0.0.
    const std::string installed = temp.Read("Version.ini");
    // 11 is the length of `[Version]` with its CRLF, so the new entry goes in right below the
    // heading. The signature section stays whole at the end, and the text still has the form of a
    // signed manifest.
    temp.Write("Version.ini", "[Version]\r\na.dat=1\r\n" + installed.substr(11));
    recorder.started.clear();
    EXPECT_TRUE(Run());
    EXPECT_EQ(recorder.started, Strings{"2.0.0.0 2"});
    EXPECT_TRUE(Staged("2.0.0.0"));

    // A manifest that is no signed release names nothing: 2.0.0.0 goes too.
    temp.Write("Version.ini",
               "[Launcher]\r\nVersion=2.0.0.0\r\nFile=sha256:" + D('2') + "\r\nSize=100\r\n");
    recorder.started.clear();
    // The launcher section names the same version and digest as before; without a signature
    // section behind it, it does not count.
    EXPECT_FALSE(Run());
    EXPECT_EQ(recorder.started, Strings{});
    EXPECT_FALSE(Staged("2.0.0.0"));
}

TEST_F(HandOverAtStartTest, ALauncherOnTrialThatFailsGivesWayToTheNextAndThenToThisOne) {
    for (const char* version : {"2.0.0.0", "3.0.0.0"}) StageVersion(version);
    Install("2.0.0.0", '2');
    // On trial with no end counted yet, so both ends this test speaks of come from its own runs.
    WriteRecord({{{V("3.0.0.0"), D('3'), 0}}, {}, {}});
    // The two answers have different results: a launcher that failed stays staged until its second
    // end, while a refused one is removed at once.
    recorder.answer = [](const ProgramVersion& version) {
        return version == V("3.0.0.0") ? Start::Failed : Start::Refused;
    };
    // The first end of 3.0.0.0 is no verdict; 2.0.0.0 fails its check and is removed.
    EXPECT_FALSE(Run());
    EXPECT_EQ(recorder.started, (Strings{"3.0.0.0 3", "2.0.0.0 2"}));
    EXPECT_TRUE(Staged("3.0.0.0"));
    EXPECT_FALSE(Staged("2.0.0.0"));
    EXPECT_EQ(Ends(), 1);
    // The second is: given up in that same start, and this launcher runs the pass.
    recorder.started.clear();
    EXPECT_FALSE(Run());
    EXPECT_EQ(recorder.started, Strings{"3.0.0.0 3"});
    EXPECT_FALSE(Staged("3.0.0.0"));
    EXPECT_EQ(Record().givenUp, Strings{D('3')});
    // Not even when a release names it again.
    recorder.started.clear();
    // Giving up goes by digest, so neither a new manifest nor a freshly staged file brings the
    // launcher back while its digest is the same.
    Install("3.0.0.0", '3');
    StageVersion("3.0.0.0");
    EXPECT_FALSE(Run());
    EXPECT_EQ(recorder.started, Strings{}) << "a launcher given up was started again";
}

}  // namespace
