#include "updater/pass/update_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>
#include <utility>

#include "http_test_doubles.h"
#include "http_test_server.h"
#include "platform/digest.h"
#include "platform/ecdsa.h"
#include "platform/files.h"
#include "recording_ui.h"
#include "scoped_environment.h"
#include "temp_dir.h"
#include "text/hex.h"
#include "updater/contract/manifest_format.h"
#include "updater/contract/server_layout.h"
#include "updater/contract/signed_manifest.h"
#include "updater/limits.h"
#include "updater/state/manifest.h"

namespace {

using test_support::HttpTestServer;
using test_support::Reply;
using Strings = std::vector<std::string>;
using updater::ProgressState;
constexpr auto Abandoned = updater::PassOutcome::Abandoned;
constexpr auto Completed = updater::PassOutcome::Completed;
constexpr auto Stopped = updater::PassOutcome::Stopped;

// The data directory lives in a test folder standing in for %AppData%; the server publishes the
// files of another test folder under /listen/Calvenor/.
class UpdatePassTest : public ::testing::Test {
  protected:
    UpdatePassTest() {
        std::filesystem::create_directories(appData.path() / "Calvenor" / "pixmap");
        server.ServeFiles("/listen/Calvenor/", published.path().string());
        published.Write("Calvenor.exe", "signed main application");
    }

    std::string Host() const { return "127.0.0.1:" + std::to_string(server.Port()); }
    std::string DataDirectory() const { return appData.path().string() + "\\Calvenor\\"; }
    updater::PassOutcome Run(std::vector<platform::EcdsaPublicKey> releaseKeys = {}) {
        return updater::RunUpdatePass(
            {Host(), "lanternly", std::move(releaseKeys), transferConnections, {}, limits}, ui, ui);
    }
    void Install(const std::string& name, const std::string& content) {
        appData.Write("Calvenor/" + name, content);
    }
    std::string Installed(const std::string& name) const {
        return appData.Read("Calvenor/" + name);
    }
    bool InstalledExists(const std::string& name) const {
        return appData.Exists("Calvenor/" + name);
    }
    // Requests apart from the manifest's.
    Strings FileRequests() const {
        Strings paths;
        for (const std::string& path : server.RequestPaths()) {
            if (path != "/listen/Calvenor/VersionInfo.ini") paths.push_back(path);
        }
        return paths;
    }
    std::string StartEvent() const {
        return "start " + DataDirectory() + "Calvenor.exe with " + Host() + " lanternly";
    }

    // TRANSFER_CONNECTIONS of the pass.
    int transferConnections = 0;
    // The time limits of the pass's transfers: the program's, unless a test shortens them.
    updater::http::TimeLimits limits;
    TempDir appData;
    const ScopedEnvironment appDataVariable{"AppData", appData.path().string()};
    TempDir published{"published"};
    HttpTestServer server;
    RecordingUi ui;
};

TEST_F(UpdatePassTest, NothingStaleFetchesOnlyTheManifestStartsAndRotates) {
    const std::string manifest = "[Version]\r\nCalvenor.exe=1.0\r\npixmap\\a.bmp=2\r\n";
    published.Write("VersionInfo.ini", manifest);
    Install("Version.ini", manifest);
    Install("Calvenor.exe", "installed main application");
    Install("pixmap/a.bmp", "picture");
    EXPECT_EQ(Run(), Completed);
    EXPECT_EQ(FileRequests(), Strings{});
    EXPECT_EQ(ui.events.back(), StartEvent());
    EXPECT_EQ(Installed("Version.ini"), manifest);
    EXPECT_FALSE(InstalledExists("VersionInfo.ini"));
}

TEST_F(UpdatePassTest, AMissingFileIsFetchedEvenWhenVersionsAgree) {
    const std::string manifest = "[Version]\r\nCalvenor.exe=1.0\r\npixmap\\a.bmp=2\r\n";
    published.Write("VersionInfo.ini", manifest);
    published.Write("pixmap/a.bmp", "new picture");
    Install("Version.ini", manifest);
    Install("Calvenor.exe", "installed");
    EXPECT_EQ(Run(), Completed);
    EXPECT_EQ(FileRequests(), Strings{"/listen/Calvenor/pixmap/a.bmp"});
    EXPECT_EQ(Installed("pixmap/a.bmp"), "new picture");
    EXPECT_EQ(ui.Boxes(), Strings{});
}

TEST_F(UpdatePassTest, AnEmptyServerManifestFetchesNothingAndBecomesTheInstalledOne) {
    published.Write("VersionInfo.ini", "");
    Install("Version.ini", "[Version]\r\nold.dll=1\r\n");
    Install("Calvenor.exe", "installed");
    EXPECT_EQ(Run(), Completed);
    EXPECT_EQ(FileRequests(), Strings{});
    EXPECT_EQ(ui.events.back(), StartEvent());
    EXPECT_EQ(Installed("Version.ini"), "");
}

TEST_F(UpdatePassTest, AFileThatCannotBeWrittenAbandonsThePass) {
    const std::string installed = "[Version]\r\nCalvenor.exe=0.9\r\n";
    published.Write("VersionInfo.ini", "[Version]\r\nCalvenor.exe=1.0\r\nnofolder\\x.dll=1\r\n");
    published.Write("nofolder/x.dll", "x");
    Install("Version.ini", installed);
    EXPECT_EQ(Run(), Abandoned);
    EXPECT_EQ(ui.Boxes(), Strings{"檔案下載失敗!"});
    EXPECT_EQ(ui.progress.back().first, ProgressState::Error);
    EXPECT_EQ(std::count_if(ui.events.begin(), ui.events.end(),
                            [](const std::string& e) { return e.rfind("start", 0) == 0; }),
              0);
    EXPECT_TRUE(InstalledExists("VersionInfo.ini"));
    EXPECT_EQ(Installed("Version.ini"), installed);
}

TEST_F(UpdatePassTest, AFailedTransferIsReportedAndTheWalkGoesOn) {
    published.Write("VersionInfo.ini", "[Version]\r\nfirst.dll=2\r\nsecond.dll=2\r\n");
    published.Write("second.dll", "second v2");
    Install("Calvenor.exe", "installed");
    server.Answer("/listen/Calvenor/first.dll", Reply::WithBody(404, "gone"));
    EXPECT_EQ(Run(), Completed);
    EXPECT_EQ(ui.Boxes(), Strings{"Message_Connect_Fail"});
    EXPECT_EQ(Installed("second.dll"), "second v2");
    EXPECT_EQ(ui.events.back(), StartEvent());
}

TEST_F(UpdatePassTest, AnEntryWhoseTransferFailedIsNotMarkedInstalled) {
    published.Write("VersionInfo.ini",
                    "[Version]\r\nCalvenor.exe=1\r\nold.dll=2\r\nnew.dll=1\r\nok.dll=5\r\n");
    published.Write("ok.dll", "ok v5");
    Install("Version.ini", "[Version]\r\nCalvenor.exe=1\r\nold.dll=1\r\nok.dll=4\r\n");
    Install("Calvenor.exe", "installed");
    Install("old.dll", "old v1");
    server.Answer("/listen/Calvenor/old.dll", Reply::WithBody(503, "busy"));
    server.Answer("/listen/Calvenor/new.dll", Reply::WithBody(404, "missing"));
    EXPECT_EQ(Run(), Completed);
    EXPECT_EQ(ui.Boxes(), (Strings{"Message_Connect_Fail", "Message_Connect_Fail"}));
    EXPECT_EQ(ui.statesAtBoxes,
              (std::vector<ProgressState>{ProgressState::Error, ProgressState::Error}));
    EXPECT_EQ(ui.progress.back(), std::make_pair(ProgressState::Normal, updater::kProgressWhole));
    EXPECT_EQ(Installed("old.dll"), "old v1");
    EXPECT_FALSE(InstalledExists("new.dll"));
    const updater::Manifest installed(DataDirectory() + "Version.ini");
    EXPECT_EQ(installed.EntryNames(), (Strings{"Calvenor.exe", "old.dll", "ok.dll"}));
    EXPECT_EQ(installed.FindVersion("old.dll"), "1");
    EXPECT_EQ(installed.FindVersion("ok.dll"), "5");
    EXPECT_EQ(installed.FindVersion("new.dll"), std::nullopt);

    // The next run fetches the two again.
    server.Answer("/listen/Calvenor/old.dll", Reply::WithBody(200, "old v2"));
    server.Answer("/listen/Calvenor/new.dll", Reply::WithBody(200, "new v1"));
    EXPECT_EQ(Run(), Completed);
    EXPECT_EQ(Installed("old.dll"), "old v2");
    EXPECT_EQ(Installed("new.dll"), "new v1");
}

// The installed manifest states every fact of one release for each entry: a failed entry keeps
// the size and chunk index of the release its file is from, not only its version.
TEST_F(UpdatePassTest, AFailedEntryKeepsEveryFactOfItsInstalledRelease) {
    const std::string oldIndex = "sha256:" + std::string(64, 'a') + ",90";
    Install("Calvenor.exe", "installed");
    Install("a.dat", "A1-bytes");
    Install("Version.ini",
            "[Version]\r\nCalvenor.exe=1\r\na.dat=1\r\n[Size]\r\na.dat=8\r\n"
            "[Chunks]\r\na.dat=" +
                oldIndex + "\r\n");
    published.Write("VersionInfo.ini",
                    "[Version]\r\nCalvenor.exe=1\r\na.dat=2\r\n[Size]\r\n"
                    "a.dat=9\r\n[Chunks]\r\na.dat=sha256:" +
                        std::string(64, 'b') + ",95\r\n");
    server.Answer("/listen/Calvenor/a.dat", Reply::WithBody(404, "gone"));
    EXPECT_EQ(Run(), Completed);
    EXPECT_EQ(ui.Boxes(), Strings{"Message_Connect_Fail"});
    const updater::Manifest installed(DataDirectory() + "Version.ini");
    EXPECT_EQ(installed.FindVersion("a.dat"), "1");
    EXPECT_EQ(installed.Size("a.dat"), 8u);
    ASSERT_TRUE(installed.ChunkIndex("a.dat"));
    EXPECT_EQ(installed.ChunkIndex("a.dat")->sha256, std::string(64, 'a'));
}

TEST_F(UpdatePassTest, ABodyThatDoesNotMatchItsDigestIsNotInstalled) {
    const std::string abc =
        "sha256:BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    published.Write("VersionInfo.ini", "[Version]\r\nCalvenor.exe=1\r\ngood.dat=" + abc +
                                           "\r\nbad.dat=" + abc + "\r\n");
    published.Write("good.dat", "abc");
    published.Write("bad.dat", "abc changed on the way");
    Install("Version.ini", "[Version]\r\nCalvenor.exe=1\r\nbad.dat=1\r\n");
    Install("Calvenor.exe", "installed");
    Install("bad.dat", "old bad");
    EXPECT_EQ(Run(), Completed);
    EXPECT_EQ(ui.Boxes(), Strings{"Message_Connect_Fail"});
    EXPECT_EQ(Installed("good.dat"), "abc");
    EXPECT_EQ(Installed("bad.dat"), "old bad");
    const updater::Manifest installed(DataDirectory() + "Version.ini");
    EXPECT_EQ(installed.FindVersion("good.dat"), abc);
    EXPECT_EQ(installed.FindVersion("bad.dat"), "1");
}

TEST_F(UpdatePassTest, AFailedManifestFetchLeavesTheInstalledManifestAsItWas) {
    const std::string installed = "[Version]\r\nCalvenor.exe=1\r\n";
    server.Answer("/listen/Calvenor/VersionInfo.ini", Reply::WithBody(500, "down"));
    Install("Version.ini", installed);
    Install("Calvenor.exe", "installed");
    EXPECT_EQ(Run(), Completed);
    EXPECT_EQ(ui.Boxes(), Strings{"Message_Connect_Fail"});
    EXPECT_EQ(ui.events.back(), StartEvent());
    EXPECT_EQ(Installed("Version.ini"), installed);
}

// A server that goes away halfway through a release: the transfer that finds it gone shows the
// one box, no other entry is asked for, every entry not fetched keeps its installed version and
// file, and the installed main application is checked and started. After the fifth file's reply
// (the row's), the server drops every connection, so that each further request would fail too.
struct GoneCase {
    const char* what;
    Reply fifth;
};

void PrintTo(const GoneCase& c, std::ostream* out) { *out << c.what; }

class ServerGoneTest : public UpdatePassTest, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(ServerGoneTest, ShowsOneBoxAndKeepsEveryEntryNotFetched) {
    const GoneCase& c = GetParam();
    std::string installed = "[Version]\r\nCalvenor.exe=1\r\n";
    std::string release = installed;
    Strings requested;
    for (int i = 1; i <= 10; ++i) {
        const std::string name = "f" + std::to_string(i) + ".dat";
        // The last entry is new in this release.
        if (i < 10) {
            installed += name + "=1\r\n";
            Install(name, "old " + name);
        }
        release += name + "=2\r\n";
        published.Write(name, "new " + name);
        if (i <= 5) requested.push_back("/listen/Calvenor/" + name);
    }
    Install("Version.ini", installed);
    Install("Calvenor.exe", "installed");
    published.Write("VersionInfo.ini", release);
    server.Answer("/listen/Calvenor/f5.dat", c.fifth);
    server.GoneAfter(6, test_support::Gone::Close);

    EXPECT_EQ(Run(), Completed) << c.what;
    EXPECT_EQ(ui.Boxes(), Strings{"Message_Connect_Fail"}) << c.what;
    EXPECT_EQ(FileRequests(), requested) << c.what;
    EXPECT_EQ(ui.events.back(), StartEvent()) << c.what;
    const updater::Manifest now(DataDirectory() + "Version.ini");
    for (int i = 1; i <= 10; ++i) {
        const std::string name = "f" + std::to_string(i) + ".dat";
        EXPECT_EQ(now.FindVersion(name), i <= 4   ? std::optional<std::string>("2")
                                         : i < 10 ? std::optional<std::string>("1")
                                                  : std::nullopt)
            << c.what << " " << name;
        if (i < 10) {
            EXPECT_EQ(Installed(name), (i <= 4 ? "new " : "old ") + name) << c.what;
        }
    }
    EXPECT_FALSE(InstalledExists("f10.dat")) << c.what;
    EXPECT_FALSE(InstalledExists("f5.dat.partial")) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Releases, ServerGoneTest,
    ::testing::Values(GoneCase{"closed without a reply", Reply()},
                      GoneCase{"reset", Reply().Reset()},
                      GoneCase{
                          "a body cut short",
                          Reply().Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nnew f5")},
                      GoneCase{"a chunked body cut before its last chunk",
                               Reply().Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                            "3\r\nnew\r\n")}));

// With connections kept (a nonzero setting), a body cut on its way is continued within the pass
// before the server counts as gone: no box, and the rest of the release is fetched.
TEST_F(UpdatePassTest, WithConnectionsKeptACutBodyIsContinuedWithinThePass) {
    const std::string a(1000, 'a');
    platform::Sha256 digest;
    digest.Update(a.data(), a.size());
    const platform::Sha256::Digest aDigest = digest.Finish();
    published.Write("VersionInfo.ini", "[Version]\r\nCalvenor.exe=1\r\na.dat=" +
                                           updater::ContentDigestVersion(aDigest) +
                                           "\r\nb.dat=1\r\n" + updater::ContentSectionText());
    published.Write("b.dat", "new b");
    Install("Version.ini", "[Version]\r\nCalvenor.exe=1\r\n");
    Install("Calvenor.exe", "installed");
    server.AnswerInTurn(
        "/listen/Calvenor/a.dat",
        {Reply().Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + a.substr(0, 400)),
         Reply().Send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 400-999/1000\r\n"
                      "Content-Length: 600\r\n\r\n" +
                      a.substr(400))});
    // b.dat's reply waits for a.dat's second request at its fixed path (the first goes to its
    // content path, which this server does not have), so that the cut finds b.dat unfinished.
    test_support::Adjustment held;
    held.holdUntilRequests = 5;
    server.Adjust("/listen/Calvenor/b.dat", held);
    // The retry after the cut comes after a few milliseconds in place of the program's second.
    updater::http::TimeLimits limits;
    limits.resumePauseMs = 5;
    EXPECT_EQ(updater::RunUpdatePass({Host(), "lanternly", {}, 4, {}, limits}, ui, ui), Completed);
    EXPECT_EQ(ui.Boxes(), Strings{});
    // b.dat is fetched side by side with a.dat, so it may come between a.dat's two requests.
    Strings requests;
    Strings aRanges;
    for (const std::string& request : server.Requests()) {
        const std::string target = test_support::RequestTarget(request);
        if (target == "/listen/Calvenor/VersionInfo.ini") continue;
        requests.push_back(target);
        if (target == "/listen/Calvenor/a.dat") {
            aRanges.push_back(
                request.find("\r\nRange: bytes=400-\r\n") != std::string::npos ? "400-" : "");
        }
    }
    std::sort(requests.begin(), requests.end());
    EXPECT_EQ(requests,
              (Strings{updater::ContentRequestPath(hex::Lower(aDigest)), "/listen/Calvenor/a.dat",
                       "/listen/Calvenor/a.dat", "/listen/Calvenor/b.dat"}));
    EXPECT_EQ(aRanges, (Strings{"", "400-"}));
    EXPECT_TRUE(Installed("a.dat") == a);
    EXPECT_EQ(Installed("b.dat"), "new b");
    EXPECT_EQ(ui.events.back(), StartEvent());
    // The progress stands at 400 of 1,000 (a.dat) + 1,000 (b.dat, guessed as large) at the cut,
    // and from there only goes on, to the whole.
    ASSERT_FALSE(ui.progress.empty());
    EXPECT_NE(std::find(ui.progress.begin(), ui.progress.end(),
                        std::make_pair(ProgressState::Normal, 2000u)),
              ui.progress.end());
    for (std::size_t i = 1; i < ui.progress.size(); ++i) {
        EXPECT_GT(ui.progress[i].second, ui.progress[i - 1].second);
    }
    EXPECT_EQ(ui.progress.back(), std::make_pair(ProgressState::Normal, updater::kProgressWhole));
}

// A release of a.dat and b.dat named by their digests, fetched with connections kept. Only a
// manifest that says the server has content paths sends the launcher there: one whose digests
// were written by other means costs no request beyond the fixed path of each file.
struct ContentPathsCase {
    std::string what;
    std::string sections;  // after sections Version and Size
    bool contentPaths;
};

void PrintTo(const ContentPathsCase& c, std::ostream* out) { *out << c.what; }

class ContentPathsTest : public UpdatePassTest,
                         public ::testing::WithParamInterface<ContentPathsCase> {};

TEST_P(ContentPathsTest, AreAskedForOnlyWhereTheManifestSaysTheServerHasThem) {
    transferConnections = 4;
    server.KeepConnections(true);
    std::string versions = "[Version]\r\nCalvenor.exe=1\r\n";
    std::string sizes = "[Size]\r\n";
    Strings expected;
    for (const std::string name : {"a.dat", "b.dat"}) {
        const std::string content = "new " + name;
        platform::Sha256 digest;
        digest.Update(content.data(), content.size());
        const std::string sha256 = hex::Lower(digest.Finish());
        versions += name + "=sha256:" + sha256 + "\r\n";
        sizes += name + "=" + std::to_string(content.size()) + "\r\n";
        published.Write(name, content);
        server.Answer(updater::ContentRequestPath(sha256), Reply::WithBody(200, content));
        expected.push_back(GetParam().contentPaths ? updater::ContentRequestPath(sha256)
                                                   : "/listen/Calvenor/" + name);
    }
    published.Write("VersionInfo.ini", versions + sizes + GetParam().sections);
    Install("Version.ini", "[Version]\r\nCalvenor.exe=1\r\n");
    Install("Calvenor.exe", "installed");
    EXPECT_EQ(Run(), Completed);
    EXPECT_EQ(ui.Boxes(), Strings{});
    EXPECT_EQ(Installed("a.dat"), "new a.dat");
    EXPECT_EQ(Installed("b.dat"), "new b.dat");
    Strings requests = FileRequests();
    std::sort(requests.begin(), requests.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(requests, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Manifests, ContentPathsTest,
    ::testing::Values(ContentPathsCase{"digests alone", "", false},
                      ContentPathsCase{"the publisher's word", updater::ContentSectionText(), true},
                      ContentPathsCase{"a release number", "[Release]\r\nNumber=3\r\n", true}));

// A server gone already at the manifest: its one box, nothing else asked for, and a manifest left
// by an earlier run is not walked (its entries could only fail); the installed release is
// started as it is.
TEST_F(UpdatePassTest, AServerGoneAtTheManifestFetchesNothingElse) {
    const std::string installed = "[Version]\r\nCalvenor.exe=1\r\na.dat=1\r\n";
    const std::string left = "[Version]\r\nCalvenor.exe=1\r\na.dat=2\r\nb.dat=1\r\n";
    Install("Version.ini", installed);
    Install("VersionInfo.ini", left);
    Install("Calvenor.exe", "installed");
    Install("a.dat", "old a");
    server.GoneAfter(0, test_support::Gone::Reset);
    EXPECT_EQ(Run(), Completed);
    EXPECT_EQ(ui.Boxes(), Strings{"Message_Connect_Fail"});
    EXPECT_EQ(server.RequestPaths(), Strings{"/listen/Calvenor/VersionInfo.ini"});
    EXPECT_EQ(ui.events.back(), StartEvent());
    EXPECT_EQ(Installed("Version.ini"), installed);
    EXPECT_EQ(Installed("VersionInfo.ini"), left);
    EXPECT_EQ(Installed("a.dat"), "old a");
}

TEST_F(UpdatePassTest, UnusableNamesAreSkippedWithoutAMessage) {
    published.Write("VersionInfo.ini",
                    "[Version]\r\n..\\evil.dll=1\r\npixmap\\..\\..\\evil.dll=1\r\n\\abs.dll=1\r\n"
                    "C:\\x.dll=1\r\nCON.txt=1\r\nok.dll=1\r\n");
    published.Write("ok.dll", "ok");
    Install("Calvenor.exe", "installed");
    EXPECT_EQ(Run(), Completed);
    EXPECT_EQ(FileRequests(), Strings{"/listen/Calvenor/ok.dll"});
    EXPECT_EQ(ui.Boxes(), Strings{});
    EXPECT_FALSE(appData.Exists("evil.dll"));
}

TEST_F(UpdatePassTest, AMainApplicationThatFailsItsCheckIsNotStartedAndNothingRotates) {
    published.Write("VersionInfo.ini", "[Version]\r\nCalvenor.exe=1.0\r\n");
    Install("Version.ini", "installed manifest");
    ui.signatureHolds = false;
    EXPECT_EQ(Run(), Abandoned);
    EXPECT_EQ(ui.Boxes(), Strings{"檔案下載失敗!"});
    EXPECT_EQ(Installed("Version.ini"), "installed manifest");
    EXPECT_TRUE(InstalledExists("VersionInfo.ini"));
}

TEST_F(UpdatePassTest, ANewManifestThatCannotBeOpenedGoesToTheCaller) {
    std::filesystem::create_directory(appData.path() / "Calvenor" / "VersionInfo.ini");
    EXPECT_THROW(Run(), platform::FileError);
    EXPECT_EQ(ui.Boxes(), Strings{});
}

// A main application that was asked to close is waited for, the window kept responsive, before
// the first request: its files cannot be replaced while it runs.
TEST_F(UpdatePassTest, WaitsForTheClosedMainApplicationBeforeAnyRequest) {
    const std::string manifest = "[Version]\r\nCalvenor.exe=2\r\n";
    published.Write("VersionInfo.ini", manifest);
    Install("Version.ini", "[Version]\r\nCalvenor.exe=1\r\n");
    Install("Calvenor.exe", "installed");
    ui.unendedWaits = 5;
    int responsiveWhileRunning = 0;
    bool requestedWhileRunning = false;
    ui.stopWhen = [&](const RecordingUi& ui) {
        if (ui.endWaits <= ui.unendedWaits) {
            ++responsiveWhileRunning;
            requestedWhileRunning = requestedWhileRunning || !server.RequestPaths().empty();
        }
        return false;
    };
    EXPECT_EQ(Run(), Completed);
    EXPECT_EQ(ui.endWaits, 6);
    EXPECT_EQ(responsiveWhileRunning, 5);
    EXPECT_FALSE(requestedWhileRunning);
    EXPECT_EQ(Installed("Calvenor.exe"), "signed main application");
    EXPECT_EQ(ui.events.back(), StartEvent());
}

TEST_F(UpdatePassTest, AStopWhileTheClosedMainApplicationEndsFetchesNothing) {
    published.Write("VersionInfo.ini", "[Version]\r\nCalvenor.exe=2\r\n");
    const std::string installed = "[Version]\r\nCalvenor.exe=1\r\n";
    Install("Version.ini", installed);
    Install("Calvenor.exe", "installed");
    ui.unendedWaits = 1000000;
    ui.stopWhen = [](const RecordingUi& ui) { return ui.endWaits >= 3; };
    EXPECT_EQ(Run(), Stopped);
    EXPECT_EQ(ui.endWaits, 3);
    EXPECT_EQ(server.RequestPaths(), Strings{});
    EXPECT_EQ(ui.Count(StartEvent()), 0);
    EXPECT_EQ(Installed("Version.ini"), installed);
    EXPECT_EQ(Installed("Calvenor.exe"), "installed");
}

// A player's Close at each point of the walk: the files fetched whole before it are installed,
// every other entry keeps its installed version and old file, nothing is started.
struct StopCase {
    const char* what;
    std::function<bool(const RecordingUi&)> stopWhen;
    bool aFails;                // a.dat is answered 404
    Strings requests;           // besides the manifest's
    Strings installedVersions;  // of a.dat, b.dat, c.dat in Version.ini afterwards
    Strings contents;           // of a.dat, b.dat, c.dat afterwards
    bool manifestInstalled;     // the new manifest (with kept versions) became Version.ini
};

class StopTest : public UpdatePassTest, public ::testing::WithParamInterface<StopCase> {};

Reply HeldBody(const std::string& body) {
    return Reply()
        .Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n")
        .Pause(300)
        .Send(body);
}

TEST_P(StopTest, KeepsWhatWasFetchedWholeAndNothingElse) {
    const StopCase& c = GetParam();
    const std::string installed =
        "[Version]\r\nCalvenor.exe=1\r\na.dat=1\r\nb.dat=1\r\nc.dat=1\r\n";
    Install("Version.ini", installed);
    Install("Calvenor.exe", "installed");
    for (const char* name : {"a.dat", "b.dat", "c.dat"}) Install(name, std::string("old ") + name);
    server.Answer("/listen/Calvenor/VersionInfo.ini",
                  HeldBody("[Version]\r\nCalvenor.exe=1\r\na.dat=2\r\nb.dat=2\r\nc.dat=2\r\n"));
    server.Answer("/listen/Calvenor/a.dat",
                  c.aFails ? Reply::WithBody(404, "gone") : HeldBody("new a.dat"));
    server.Answer("/listen/Calvenor/b.dat", HeldBody("new b.dat"));
    server.Answer("/listen/Calvenor/c.dat", HeldBody("new c.dat"));
    ui.stopWhen = c.stopWhen;

    EXPECT_EQ(Run(), Stopped) << c.what;
    EXPECT_EQ(ui.progress.back().first, ProgressState::Paused) << c.what;
    EXPECT_EQ(FileRequests(), c.requests) << c.what;
    EXPECT_EQ(ui.Count("start " + DataDirectory() + "Calvenor.exe with " + Host() + " lanternly"),
              0)
        << c.what;
    EXPECT_FALSE(InstalledExists("VersionInfo.ini")) << c.what;
    if (!c.manifestInstalled) {
        EXPECT_EQ(Installed("Version.ini"), installed) << c.what;
    }
    const updater::Manifest manifest(DataDirectory() + "Version.ini");
    Strings versions;
    Strings contents;
    for (const char* name : {"a.dat", "b.dat", "c.dat"}) {
        versions.push_back(manifest.Version(name, "none"));
        contents.push_back(Installed(name));
        EXPECT_FALSE(InstalledExists(std::string(name) + ".partial")) << c.what;
    }
    EXPECT_EQ(versions, c.installedVersions) << c.what;
    EXPECT_EQ(contents, c.contents) << c.what;
}

const Strings kAllOld{"old a.dat", "old b.dat", "old c.dat"};

INSTANTIATE_TEST_SUITE_P(
    PointsOfTheWalk, StopTest,
    ::testing::Values(
        StopCase{"during the manifest's transfer",
                 [](const RecordingUi& ui) { return ui.Count("busy") >= 1; },
                 false,
                 {},
                 {"1", "1", "1"},
                 kAllOld,
                 false},
        StopCase{"during the first entry's transfer",
                 [](const RecordingUi& ui) { return ui.Count("busy") >= 2; },
                 false,
                 {"/listen/Calvenor/a.dat"},
                 {"1", "1", "1"},
                 kAllOld,
                 true},
        StopCase{"between the first and the second entry",
                 [](const RecordingUi& ui) { return ui.Count("default cursor") >= 2; },
                 false,
                 {"/listen/Calvenor/a.dat"},
                 {"2", "1", "1"},
                 {"new a.dat", "old b.dat", "old c.dat"},
                 true},
        StopCase{"while the box of a failed transfer is open",
                 [](const RecordingUi& ui) { return !ui.Boxes().empty(); },
                 true,
                 {"/listen/Calvenor/a.dat"},
                 {"1", "1", "1"},
                 kAllOld,
                 true},
        StopCase{"during the last entry's transfer",
                 [](const RecordingUi& ui) { return ui.Count("busy") >= 4; },
                 false,
                 {"/listen/Calvenor/a.dat", "/listen/Calvenor/b.dat", "/listen/Calvenor/c.dat"},
                 {"2", "2", "1"},
                 {"new a.dat", "new b.dat", "old c.dat"},
                 true}));

TEST_F(UpdatePassTest, ADuplicateOfAFailedEntryIsNeverRecordedAsInstalled) {
    published.Write("VersionInfo.ini", "[Version]\r\nCalvenor.exe=1\r\na.dat=2\r\nA.DAT=3\r\n");
    Install("Version.ini", "[Version]\r\nCalvenor.exe=1\r\n");
    Install("Calvenor.exe", "installed");
    Install("a.dat", "old a");
    server.Answer("/listen/Calvenor/a.dat", Reply::WithBody(404, "gone"));
    // The player closes the launcher once the failure has been shown, before the duplicate.
    ui.stopWhen = [](const RecordingUi& ui) { return !ui.Boxes().empty(); };
    EXPECT_EQ(Run(), Stopped);
    EXPECT_EQ(Installed("a.dat"), "old a");
    EXPECT_EQ(updater::Manifest(DataDirectory() + "Version.ini").FindVersion("a.dat"),
              std::nullopt);
}

// A run that ends before its rotation has replaced some files all the same. However it ends, the
// installed manifest then never records a file with a version it does not have: a later release
// that puts a.dat back to the version recorded before fetches it again.
class RunEndTest;

struct RunEndCase {
    const char* what;
    // Prepares the data directory, the server or the player for the run of release 2.
    void (RunEndTest::*prepare)();
    // How that run ends; none: it is killed (an exception no part of the launcher catches).
    std::optional<updater::PassOutcome> outcome;
};

void PrintTo(const RunEndCase& c, std::ostream* out) { *out << c.what; }

// The end of the process while the launcher runs: nothing after it runs.
struct Killed {};

class RunEndTest : public UpdatePassTest, public ::testing::WithParamInterface<RunEndCase> {
  public:
    // True once a.dat holds release 2's bytes.
    bool Replaced() const { return InstalledExists("a.dat") && Installed("a.dat") == "A1-bytes"; }
    void KilledOnceReplaced() {
        ui.stopWhen = [this](const RecordingUi&) -> bool {
            if (Replaced()) throw Killed();
            return false;
        };
    }
    void StoppedOnceReplaced() {
        ui.stopWhen = [this](const RecordingUi&) { return Replaced(); };
    }
    void LaterFileUnwritable() { Install("c.dat/in the way", "a folder where c.dat goes"); }
    void MainApplicationRefused() { ui.signatureHolds = false; }
    void ServerGoneAtLaterFile() {
        test_support::Adjustment cut;
        cut.closeAfter = 0;
        server.Adjust(updater::EntryRequestPath("c.dat"), cut);
    }
    void Nothing() {}
};

TEST_P(RunEndTest, NeverLeavesAFileRecordedWithAVersionItDoesNotHave) {
    const RunEndCase& c = GetParam();
    Install("Calvenor.exe", "installed");
    Install("a.dat", "A0-bytes");
    Install("Version.ini", "[Version]\r\nCalvenor.exe=1\r\na.dat=A0\r\n[Size]\r\na.dat=8\r\n");
    published.Write("VersionInfo.ini",
                    "[Version]\r\nCalvenor.exe=1\r\na.dat=A1\r\nc.dat=C1\r\n[Size]\r\na.dat=8\r\n");
    published.Write("a.dat", "A1-bytes");
    published.Write("c.dat", "C1");
    test_support::Adjustment slow;
    slow.delayMs = 200;
    server.Adjust(updater::EntryRequestPath("c.dat"), slow);
    (this->*c.prepare)();
    if (c.outcome) {
        EXPECT_EQ(Run(), *c.outcome);
    } else {
        EXPECT_THROW(Run(), Killed);
    }
    ASSERT_TRUE(Replaced());

    // Release 3 puts a.dat back to release 1's version.
    ui = RecordingUi();
    published.Write("VersionInfo.ini",
                    "[Version]\r\nCalvenor.exe=1\r\na.dat=A0\r\n[Size]\r\na.dat=8\r\n");
    published.Write("a.dat", "A0-bytes");
    EXPECT_EQ(Run(), Completed);
    EXPECT_EQ(ui.Boxes(), Strings{});
    EXPECT_EQ(Installed("a.dat"), "A0-bytes");
    EXPECT_EQ(updater::Manifest(DataDirectory() + "Version.ini").FindVersion("a.dat"), "A0");
    EXPECT_FALSE(InstalledExists("[replaced]"));
}

INSTANTIATE_TEST_SUITE_P(
    WaysARunEnds, RunEndTest,
    ::testing::Values(RunEndCase{"killed while a later file is fetched",
                                 &RunEndTest::KilledOnceReplaced, std::nullopt},
                      RunEndCase{"abandoned: a later file cannot be written",
                                 &RunEndTest::LaterFileUnwritable, Abandoned},
                      RunEndCase{"abandoned: the main application fails its check",
                                 &RunEndTest::MainApplicationRefused, Abandoned},
                      RunEndCase{"stopped while a later file is fetched",
                                 &RunEndTest::StoppedOnceReplaced, Stopped},
                      RunEndCase{"the server gone at a later file",
                                 &RunEndTest::ServerGoneAtLaterFile, Completed},
                      RunEndCase{"completed", &RunEndTest::Nothing, Completed}));

// A body that a killed run left beside a file is removed once no stale entry will continue it:
// its entry is no longer stale, or no longer in the manifest.
TEST_F(UpdatePassTest, ABodyThatNoStaleEntryWillContinueIsRemoved) {
    transferConnections = 1;
    Install("Calvenor.exe", "installed");
    Install("a.dat", "A0-bytes");
    Install("Version.ini", "[Version]\r\nCalvenor.exe=1\r\na.dat=A0\r\n");
    published.Write("VersionInfo.ini", "[Version]\r\nCalvenor.exe=1\r\na.dat=A0\r\n");
    for (const char* body : {"a.dat.partial", "gone.dat.partial", "pixmap/gone.bmp.partial"}) {
        Install(body, "kept bytes");
    }
    EXPECT_EQ(Run(), Completed);
    for (const char* body : {"a.dat.partial", "gone.dat.partial", "pixmap/gone.bmp.partial"}) {
        EXPECT_FALSE(InstalledExists(body)) << body;
    }
    EXPECT_EQ(Installed("a.dat"), "A0-bytes");
}

TEST_F(UpdatePassTest, AStopAfterTheWalkLetsTheStartAndTheRotationFinish) {
    // With no entries the walk looks at nothing: the stop is requested once the manifest is in,
    // as a Close during the signature check would be.
    const std::string manifest = "[Version]\r\n";
    published.Write("VersionInfo.ini", manifest);
    Install("Calvenor.exe", "installed");
    ui.stopWhen = [](const RecordingUi& ui) { return ui.Count("default cursor") >= 1; };
    EXPECT_EQ(Run(), Completed);
    EXPECT_EQ(ui.events.back(), StartEvent());
    EXPECT_EQ(Installed("Version.ini"), manifest);
}

// A body longer than the size its manifest gives is a failed transfer in every build: its entry
// keeps its old file and installed version, and the walk goes on.
// The bytes to fetch are the manifest's sizes where it gives them, else the replies' lengths: a
// stale entry of 100 bytes, then one of 300, reach a quarter or, counted by Content-Length with
// the second guessed as large as the first, a half after the first.
TEST_F(UpdatePassTest, TheProgressCountsTheBytesToTheWhole) {
    for (const auto& [sizes, afterFirst] : std::vector<std::pair<std::string, std::uint32_t>>{
             {"[Size]\r\na.dat=100\r\nb.dat=300\r\n", 2500}, {"", 5000}}) {
        published.Write("VersionInfo.ini",
                        "[Version]\r\nCalvenor.exe=1\r\na.dat=2\r\nb.dat=2\r\n" + sizes);
        published.Write("a.dat", std::string(100, 'a'));
        published.Write("b.dat", std::string(300, 'b'));
        Install("Calvenor.exe", "installed");
        Install("Version.ini", "[Version]\r\nCalvenor.exe=1\r\na.dat=1\r\nb.dat=1\r\n");
        ui.progress.clear();
        EXPECT_EQ(Run(), Completed);
        EXPECT_EQ(Installed("b.dat"), std::string(300, 'b'));
        ASSERT_FALSE(ui.progress.empty());
        EXPECT_EQ(ui.progress.front(), std::make_pair(ProgressState::Normal, 0u));
        EXPECT_NE(std::find(ui.progress.begin(), ui.progress.end(),
                            std::make_pair(ProgressState::Normal, afterFirst)),
                  ui.progress.end())
            << sizes;
        for (std::size_t i = 1; i < ui.progress.size(); ++i) {
            EXPECT_EQ(ui.progress[i].first, ProgressState::Normal);
            EXPECT_GT(ui.progress[i].second, ui.progress[i - 1].second) << sizes;
        }
        EXPECT_EQ(ui.progress.back().second, updater::kProgressWhole);
    }
}

TEST_F(UpdatePassTest, ABodyLongerThanItsSizeIsNotInstalled) {
    published.Write("VersionInfo.ini",
                    "[Version]\r\nCalvenor.exe=1\r\nlong.dat=2\r\nexact.dat=2\r\nodd.dat=2\r\n"
                    "[Size]\r\nLONG.DAT=3\r\nexact.dat=5\r\nodd.dat=three\r\n");
    published.Write("long.dat", "abcd");
    published.Write("exact.dat", "exact");
    published.Write("odd.dat", "any length");
    Install("Version.ini", "[Version]\r\nCalvenor.exe=1\r\nlong.dat=1\r\n");
    Install("Calvenor.exe", "installed");
    Install("long.dat", "old");
    EXPECT_EQ(Run(), Completed);
    EXPECT_EQ(ui.Boxes(), Strings{"Message_Connect_Fail"});
    EXPECT_EQ(Installed("long.dat"), "old");
    EXPECT_EQ(Installed("exact.dat"), "exact");
    EXPECT_EQ(Installed("odd.dat"), "any length");
    EXPECT_EQ(updater::Manifest(DataDirectory() + "Version.ini").FindVersion("long.dat"), "1");
}

TEST_F(UpdatePassTest, SettingZeroOpensANewConnectionForEveryRequestAndOneAtATime) {
    server.KeepConnections(true);
    published.Write("VersionInfo.ini", "[Version]\r\nCalvenor.exe=1\r\na.dat=2\r\nb.dat=2\r\n");
    published.Write("moved/a.dat", "a v2");
    published.Write("b.dat", "b v2");
    server.Answer("/listen/Calvenor/a.dat", Reply::Redirect(302, "moved/a.dat"));
    Install("Version.ini", "[Version]\r\nCalvenor.exe=1\r\n");
    Install("Calvenor.exe", "installed");
    EXPECT_EQ(Run(), Completed);
    EXPECT_EQ(Installed("a.dat"), "a v2");
    EXPECT_EQ(server.Requests(),
              (Strings{ExpectedRequest("/listen/Calvenor/VersionInfo.ini", Host()),
                       ExpectedRequest("/listen/Calvenor/a.dat", Host()),
                       ExpectedRequest("/listen/Calvenor/moved/a.dat", Host()),
                       ExpectedRequest("/listen/Calvenor/b.dat", Host())}));
    EXPECT_EQ(server.RequestConnections(), (std::vector<std::size_t>{1, 2, 3, 4}));
    EXPECT_EQ(server.MostWaiting(), 1u);
}

// With connections kept and transfers side by side: a release of stale files f0.dat, f1.dat, ...
// ("new fN" at version 2 on the server, "old fN" at version 1 installed), whose first four
// replies are held until four file requests are in.
class SideBySideTest : public UpdatePassTest {
  protected:
    static constexpr int kConnections = 4;

    SideBySideTest() {
        transferConnections = kConnections;
        server.KeepConnections(true);
        Install("Calvenor.exe", "installed");
    }
    static std::string Name(int i) { return "f" + std::to_string(i) + ".dat"; }
    void PublishStale(int count) {
        std::string installed = "[Version]\r\nCalvenor.exe=1\r\n";
        std::string release = installed;
        for (int i = 0; i < count; ++i) {
            installed += Name(i) + "=1\r\n";
            release += Name(i) + "=2\r\n";
            Install(Name(i), "old " + Name(i));
            published.Write(Name(i), "new " + Name(i));
            if (i < kConnections) {
                test_support::Adjustment held;
                held.holdUntilRequests = 1 + kConnections;
                server.Adjust("/listen/Calvenor/" + Name(i), held);
            }
        }
        Install("Version.ini", installed);
        published.Write("VersionInfo.ini", release);
    }
    // The installed version and the content of each file.
    Strings Versions(int count) const {
        const updater::Manifest installed(DataDirectory() + "Version.ini");
        Strings versions;
        for (int i = 0; i < count; ++i) versions.push_back(installed.Version(Name(i), "none"));
        return versions;
    }
    Strings Contents(int count) const {
        Strings contents;
        for (int i = 0; i < count; ++i) {
            contents.push_back(Installed(Name(i)));
            EXPECT_FALSE(InstalledExists(Name(i) + ".partial")) << Name(i);
        }
        return contents;
    }
};

TEST_F(SideBySideTest, RunsUpToTheSettingAtOnceOverKeptConnectionsWithTheSameRequests) {
    PublishStale(8);
    EXPECT_EQ(Run(), Completed);
    // The held replies show the setting's connections at work at once; requests beyond them may
    // go behind the replies on those.
    EXPECT_GE(server.MostWaiting(), static_cast<std::size_t>(kConnections));
    EXPECT_EQ(ui.Boxes(), Strings{});
    EXPECT_EQ(Versions(8), Strings(8, "2"));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(Installed(Name(i)), "new " + Name(i));
    EXPECT_EQ(ui.events.back(), StartEvent());
    // Each request is the very request of setting 0; the manifest's connection carried on.
    const Strings requests = server.Requests();
    EXPECT_EQ(requests.size(), 9u);
    for (const std::string& request : requests) {
        EXPECT_EQ(request, ExpectedRequest(test_support::RequestTarget(request), Host()));
    }
    EXPECT_LE(server.Connections(), static_cast<std::size_t>(kConnections));
    // One busy cursor for the whole time that any file was under way.
    EXPECT_EQ(ui.Count("busy"), 2);
}

TEST_F(SideBySideTest, AFailedTransferAmongManyKeepsItsVersionAndTheRestAreInstalled) {
    PublishStale(6);
    server.Answer("/listen/Calvenor/f1.dat", Reply::WithBody(404, "gone"));
    server.Answer("/listen/Calvenor/f4.dat", Reply::WithBody(503, "busy"));
    EXPECT_EQ(Run(), Completed);
    EXPECT_EQ(ui.Boxes(), (Strings{"Message_Connect_Fail", "Message_Connect_Fail"}));
    EXPECT_EQ(Versions(6), (Strings{"2", "1", "2", "2", "1", "2"}));
    EXPECT_EQ(Contents(6), (Strings{"new f0.dat", "old f1.dat", "new f2.dat", "new f3.dat",
                                    "old f4.dat", "new f5.dat"}));
    EXPECT_EQ(ui.events.back(), StartEvent());
}

TEST_F(SideBySideTest, AServerGoneAmongManyShowsOneBoxAndAbandonsTheOthers) {
    // The manifest and the first four files are answered; the server then closes every
    // connection without a reply. More files than the launcher runs at once.
    constexpr std::size_t kAtOnce = kConnections * updater::kPipelineDepth;
    constexpr int kFiles = static_cast<int>(kAtOnce) + 8;
    constexpr std::size_t kAnswered = 1 + kConnections;
    PublishStale(kFiles);
    server.GoneAfter(kAnswered, test_support::Gone::Close);
    // The refused connections are tried again after a few milliseconds in place of the
    // program's seconds.
    limits.reconnectPauseMs = 10;
    EXPECT_EQ(Run(), Completed);
    EXPECT_EQ(ui.Boxes(), Strings{"Message_Connect_Fail"});
    EXPECT_EQ(ui.events.back(), StartEvent());
    // Each file is either fetched whole and recorded, or kept as it was; those asked for only
    // after the server went are kept.
    const Strings paths = server.RequestPaths();
    const std::set<std::string> answered(paths.begin(), paths.begin() + kAnswered);
    const Strings versions = Versions(kFiles);
    const Strings contents = Contents(kFiles);
    for (int i = 0; i < kFiles; ++i) {
        const bool fetched = versions[i] == "2";
        EXPECT_EQ(contents[i], (fetched ? "new " : "old ") + Name(i));
        if (answered.count("/listen/Calvenor/" + Name(i)) == 0) {
            EXPECT_FALSE(fetched) << Name(i);
        }
    }
    // Once the first failure is in, nothing more is asked for: at most the files already under
    // way. (A request that found its kept connection closed was sent again, so a file may be
    // asked for more than once.)
    const Strings requests = FileRequests();
    EXPECT_LE(std::set<std::string>(requests.begin(), requests.end()).size(), kAtOnce);
}

TEST_F(SideBySideTest, ACloseDuringTransfersAbandonsThemAllWithNothingLost) {
    PublishStale(4);
    for (int i : {1, 2, 3}) {
        server.Answer("/listen/Calvenor/" + Name(i),
                      Reply()
                          .Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nnew ")
                          .Pause(3000)
                          .Send(Name(i)));
    }
    // The stop comes once every file is requested and the first one is in.
    ui.stopWhen = [this](const RecordingUi&) {
        return server.Requests().size() == 5 && Installed(Name(0)) == "new " + Name(0);
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(), Stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(Versions(4), (Strings{"2", "1", "1", "1"}));
    EXPECT_EQ(Contents(4), (Strings{"new f0.dat", "old f1.dat", "old f2.dat", "old f3.dat"}));
    EXPECT_EQ(ui.Count(StartEvent()), 0);
    EXPECT_FALSE(InstalledExists("VersionInfo.ini"));
}

// Two entries that name one file by the file system's letter case (code page 950 names).
struct NamedAgainCase {
    const char* what;
    std::string first;
    std::string second;
};

void PrintTo(const NamedAgainCase& c, std::ostream* out) { *out << c.what; }

class NamedAgainTest : public SideBySideTest,
                       public ::testing::WithParamInterface<NamedAgainCase> {};

TEST_P(NamedAgainTest, AnEntryNamedAgainWaitsForTheTransferOfItsFile) {
    const NamedAgainCase& c = GetParam();
    published.Write("VersionInfo.ini",
                    "[Version]\r\nCalvenor.exe=1\r\n" + c.first + "=2\r\n" + c.second + "=2\r\n");
    published.Write(c.first, "new first");
    published.Write(c.second, "new second");
    Install("Version.ini", "[Version]\r\nCalvenor.exe=1\r\n");
    // Were both requested at once, the second request would come while the first is held.
    test_support::Adjustment held;
    held.holdUntilRequests = 3;
    held.holdLimitMs = 500;
    server.Adjust(updater::EntryRequestPath(c.first), held);
    EXPECT_EQ(Run(), Completed);
    EXPECT_EQ(FileRequests(),
              (Strings{updater::EntryRequestPath(c.first), updater::EntryRequestPath(c.second)}));
    EXPECT_EQ(ui.Boxes(), Strings{});
    EXPECT_EQ(server.MostWaiting(), 1u);
}

// Code page 950 bytes: Ａ A2CF, ａ A2E9, Σ A355, σ A36D.
INSTANTIATE_TEST_SUITE_P(
    LetterCases, NamedAgainTest,
    ::testing::Values(NamedAgainCase{"ASCII", "f0.dat", "F0.DAT"},
                      NamedAgainCase{"full-width", "\xA2\xCF.dat", "\xA2\xE9.dat"},
                      NamedAgainCase{"Greek", "\xA3\x55.dat", "\xA3\x6D.dat"}));

using Files = std::vector<std::pair<std::string, std::string>>;

// Releases signed as the publisher signs them: sections "Version" (each entry named by its
// digest), "Size" and "Release", then the signature section over every byte before it.
class SignedReleaseTest : public UpdatePassTest {
  public:
    static std::string Digest(const std::string& content) {
        platform::Sha256 digest;
        digest.Update(content.data(), content.size());
        return updater::ContentDigestVersion(digest.Finish());
    }
    static updater::SystemTime Now() {
        return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    }
    static std::string Text(const Files& files, std::uint64_t number, updater::SystemTime expires) {
        std::string text = "[Version]\r\n";
        for (const auto& [name, content] : files) text += name + "=" + Digest(content) + "\r\n";
        text += "[Size]\r\n";
        for (const auto& [name, content] : files) {
            text += name + "=" + std::to_string(content.size()) + "\r\n";
        }
        return text + "[Release]\r\nNumber=" + std::to_string(number) +
               "\r\nExpires=" + updater::ExpiryText(expires) + "\r\n";
    }
    static std::string Signed(const std::string& text, const platform::EcdsaKeyPair& key) {
        return text +
               updater::SignatureSection({platform::SignEcdsa(key, text.data(), text.size())});
    }
    std::string Release(const Files& files, std::uint64_t number) const {
        return Signed(Text(files, number, Now() + std::chrono::hours(24 * 90)), key);
    }

    // Release 5 installed; release 6 on the server changes data.pak.
    void InstallRelease5() {
        installed = Release(installedFiles, 5);
        Install("Version.ini", installed);
        for (const auto& [name, content] : installedFiles) Install(name, content);
    }

    const platform::EcdsaKeyPair key = platform::GenerateEcdsaKeyPair();
    const Files installedFiles{{"Calvenor.exe", "main v5"}, {"data.pak", "data v5"}};
    const Files newFiles{{"Calvenor.exe", "main v5"}, {"data.pak", "data v6"}};
    std::string installed;
};

TEST_F(SignedReleaseTest, AnHonestReleaseIsInstalled) {
    InstallRelease5();
    const std::string release = Release(newFiles, 6);
    published.Write("VersionInfo.ini", release);
    published.Write("data.pak", "data v6");
    EXPECT_EQ(Run({key.publicKey}), Completed);
    EXPECT_EQ(ui.Boxes(), Strings{});
    EXPECT_EQ(FileRequests(), Strings{"/listen/Calvenor/data.pak"});
    EXPECT_EQ(Installed("data.pak"), "data v6");
    EXPECT_EQ(Installed("Version.ini"), release);
    EXPECT_EQ(ui.events.back(), StartEvent());
}

// A cache that still serves a release older than the installed one (a stale edge) brings no
// news: no box, nothing fetched, and the installed release, its files as they are, started. The
// older release is never installed.
TEST_F(SignedReleaseTest, AnOlderReleaseIsNoNews) {
    InstallRelease5();
    published.Write("VersionInfo.ini",
                    Release({{"Calvenor.exe", "main v4"}, {"data.pak", "data v4"}}, 4));
    published.Write("Calvenor.exe", "main v4");
    published.Write("data.pak", "data v4");
    EXPECT_EQ(Run({key.publicKey}), Completed);
    EXPECT_EQ(ui.Boxes(), Strings{});
    EXPECT_EQ(FileRequests(), Strings{});
    EXPECT_FALSE(InstalledExists("VersionInfo.ini"));
    EXPECT_EQ(Installed("Version.ini"), installed);
    EXPECT_EQ(Installed("data.pak"), "data v5");
    EXPECT_EQ(ui.events.back(), StartEvent());
}

// Each manifest below is refused as a failed transfer of the manifest: one box, no entry
// fetched, the unverified manifest removed, the installed release and its files as they were,
// and the installed main application checked and started.
struct RefusedCase {
    const char* what;
    // The manifest served, made with the test's key and helpers from the release that would be
    // honest and from a key of someone else.
    std::function<std::string(const SignedReleaseTest&, const std::string& honest,
                              const platform::EcdsaKeyPair& stranger)>
        served;
};

class RefusedReleaseTest : public SignedReleaseTest,
                           public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedReleaseTest, IsTreatedAsAFailedTransferOfTheManifest) {
    const RefusedCase& c = GetParam();
    InstallRelease5();
    published.Write("VersionInfo.ini",
                    c.served(*this, Release(newFiles, 6), platform::GenerateEcdsaKeyPair()));
    published.Write("data.pak", "attacker's data");
    published.Write("readme.txt", "attacker's readme");
    EXPECT_EQ(Run({key.publicKey}), Completed) << c.what;
    EXPECT_EQ(ui.Boxes(), Strings{"Message_Connect_Fail"}) << c.what;
    EXPECT_EQ(FileRequests(), Strings{}) << c.what;
    EXPECT_FALSE(InstalledExists("VersionInfo.ini")) << c.what;
    EXPECT_EQ(Installed("Version.ini"), installed) << c.what;
    EXPECT_EQ(Installed("data.pak"), "data v5") << c.what;
    EXPECT_EQ(ui.events.back(), StartEvent()) << c.what;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

INSTANTIATE_TEST_SUITE_P(
    Manifests, RefusedReleaseTest,
    ::testing::Values(
        RefusedCase{"a data file's digest rewritten",
                    [](const SignedReleaseTest& t, const std::string& honest,
                       const platform::EcdsaKeyPair&) {
                        return Replaced(honest, t.Digest("data v6"), t.Digest("attacker's data"));
                    }},
        RefusedCase{
            "the signature section removed",
            [](const SignedReleaseTest&, const std::string& honest, const platform::EcdsaKeyPair&) {
                return honest.substr(0, honest.find("[Signature]"));
            }},
        RefusedCase{"signed by another key",
                    [](const SignedReleaseTest& t, const std::string&,
                       const platform::EcdsaKeyPair& stranger) {
                        return t.Signed(t.Text(t.newFiles, 6, t.Now() + std::chrono::hours(24)),
                                        stranger);
                    }},
        RefusedCase{
            "expired",
            [](const SignedReleaseTest& t, const std::string&, const platform::EcdsaKeyPair&) {
                return t.Signed(t.Text(t.newFiles, 6, t.Now() - std::chrono::seconds(2)), t.key);
            }},
        RefusedCase{
            "something after the signature section",
            [](const SignedReleaseTest&, const std::string& honest, const platform::EcdsaKeyPair&) {
                return honest + "[Version]\r\nreadme.txt=1\r\n";
            }},
        RefusedCase{
            "an entry without sha256:",
            [](const SignedReleaseTest& t, const std::string&, const platform::EcdsaKeyPair&) {
                const Files files{{"Calvenor.exe", "main v5"}, {"data.pak", "data v6"}};
                const std::string text =
                    Replaced(t.Text(files, 6, t.Now() + std::chrono::hours(24)), "[Size]",
                             "readme.txt=1\r\n[Size]");
                return t.Signed(text, t.key);
            }},
        RefusedCase{"an entry without its size", [](const SignedReleaseTest& t, const std::string&,
                                                    const platform::EcdsaKeyPair&) {
                        const std::string text =
                            Replaced(t.Text(t.newFiles, 6, t.Now() + std::chrono::hours(24)),
                                     "data.pak=7\r\n[Release]", "[Release]");
                        return t.Signed(text, t.key);
                    }}));

// A manifest longer than kManifestSizeLimit, however it comes, is a failed transfer of the
// manifest with keys and without: one box, no entry fetched, nothing of it left in the data
// directory, the installed release as it was, and the installed main application started.
class OverlongManifestTest;

struct OverlongCase {
    const char* what;
    bool keys;
    int connections;
    std::function<void(OverlongManifestTest&)> serve;
};

class OverlongManifestTest : public SignedReleaseTest,
                             public ::testing::WithParamInterface<OverlongCase> {
  public:
    // A release signed as the publisher signs it, padded with a comment to exactly `size` bytes.
    std::string PaddedRelease(std::size_t size) const {
        const std::string text = Text(newFiles, 6, Now() + std::chrono::hours(24)) + "; " + "\r\n";
        const std::size_t bare = Signed(text, key).size();
        return Signed(Replaced(text, "; ", "; " + std::string(size - bare, 'x')), key);
    }
    // Every file of the data directory whose name starts with the manifest's.
    Strings ManifestFiles() const {
        Strings found;
        for (const auto& entry : std::filesystem::directory_iterator(appData.path() / "Calvenor")) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("VersionInfo.ini", 0) == 0) found.push_back(name);
        }
        return found;
    }

    static void ServeEndless(OverlongManifestTest& t) {
        t.server.Answer("/listen/Calvenor/VersionInfo.ini",
                        Reply::EndlessBody("[Version]\r\n", "data.pak=1\r\n"));
    }
    static void ServeOneByteTooLong(OverlongManifestTest& t) {
        t.published.Write("VersionInfo.ini", t.PaddedRelease(updater::kManifestSizeLimit + 1));
    }
    // The server's answer fails; a manifest one byte too long was left by an earlier run.
    static void LeaveOneByteTooLong(OverlongManifestTest& t) {
        t.server.Answer("/listen/Calvenor/VersionInfo.ini", Reply::WithBody(500, "down"));
        t.Install("VersionInfo.ini", t.PaddedRelease(updater::kManifestSizeLimit + 1));
    }
};

TEST_P(OverlongManifestTest, IsAFailedTransferOfTheManifestAndLeavesNothing) {
    const OverlongCase& c = GetParam();
    InstallRelease5();
    published.Write("data.pak", "data v6");
    transferConnections = c.connections;
    c.serve(*this);
    EXPECT_EQ(c.keys ? Run({key.publicKey}) : Run(), Completed) << c.what;
    EXPECT_EQ(ui.Boxes(), Strings{"Message_Connect_Fail"}) << c.what;
    EXPECT_EQ(FileRequests(), Strings{}) << c.what;
    EXPECT_EQ(ManifestFiles(), Strings{}) << c.what;
    EXPECT_EQ(Installed("Version.ini"), installed) << c.what;
    EXPECT_EQ(Installed("data.pak"), "data v5") << c.what;
    EXPECT_EQ(ui.events.back(), StartEvent()) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Manifests, OverlongManifestTest,
    ::testing::Values(
        OverlongCase{"endless, without keys", false, 0, OverlongManifestTest::ServeEndless},
        OverlongCase{"endless, with keys", true, 0, OverlongManifestTest::ServeEndless},
        OverlongCase{"endless, on a kept connection", true, 2, OverlongManifestTest::ServeEndless},
        OverlongCase{"one byte too long, without keys", false, 0,
                     OverlongManifestTest::ServeOneByteTooLong},
        OverlongCase{"one byte too long, with keys", true, 0,
                     OverlongManifestTest::ServeOneByteTooLong},
        OverlongCase{"left too long, without keys", false, 0,
                     OverlongManifestTest::LeaveOneByteTooLong},
        OverlongCase{"left too long, with keys", true, 0,
                     OverlongManifestTest::LeaveOneByteTooLong}));

TEST_F(OverlongManifestTest, AManifestOfExactlyTheLimitIsInstalled) {
    for (const bool keys : {false, true}) {
        InstallRelease5();
        ui.events.clear();
        const std::string release = PaddedRelease(updater::kManifestSizeLimit);
        published.Write("VersionInfo.ini", release);
        published.Write("data.pak", "data v6");
        EXPECT_EQ(keys ? Run({key.publicKey}) : Run(), Completed) << keys;
        EXPECT_EQ(ui.Boxes(), Strings{}) << keys;
        EXPECT_EQ(Installed("data.pak"), "data v6") << keys;
        EXPECT_EQ(Installed("Version.ini"), release) << keys;
    }
}

// A manifest that cannot be written in the data directory (a full disk: its body's file leads to
// /dev/full) is a failed transfer of it: the installed release is started as it is.
TEST_F(SignedReleaseTest, AManifestThatCannotBeWrittenIsAFailedTransfer) {
    InstallRelease5();
    published.Write("VersionInfo.ini", Release(newFiles, 6));
    published.Write("data.pak", "data v6");
    std::filesystem::create_symlink("/dev/full",
                                    appData.path() / "Calvenor" / "VersionInfo.ini.partial");
    EXPECT_EQ(Run({key.publicKey}), Completed);
    EXPECT_EQ(ui.Boxes(), Strings{"Message_Connect_Fail"});
    EXPECT_EQ(FileRequests(), Strings{});
    EXPECT_EQ(Installed("Version.ini"), installed);
    EXPECT_EQ(ui.events.back(), StartEvent());
}

// A run that was killed may leave a manifest behind. When the manifest's own transfer fails, the
// one left is walked only when it passes the same check; any other is removed unwalked, and the
// failed transfer's box is the only one.
TEST_F(SignedReleaseTest, AManifestLeftByAnEarlierRunIsWalkedOnlyWhenItPassesTheCheck) {
    InstallRelease5();
    server.Answer("/listen/Calvenor/VersionInfo.ini", Reply::WithBody(500, "down"));
    published.Write("data.pak", "data v6");
    Install("VersionInfo.ini", Release(newFiles, 6) + "[Version]\r\ndata.pak=1\r\n");
    EXPECT_EQ(Run({key.publicKey}), Completed);
    EXPECT_EQ(ui.Boxes(), Strings{"Message_Connect_Fail"});
    EXPECT_EQ(FileRequests(), Strings{});
    EXPECT_FALSE(InstalledExists("VersionInfo.ini"));
    EXPECT_EQ(Installed("Version.ini"), installed);
    EXPECT_EQ(ui.events.back(), StartEvent());

    ui.events.clear();
    Install("VersionInfo.ini", Release(newFiles, 6));
    EXPECT_EQ(Run({key.publicKey}), Completed);
    EXPECT_EQ(ui.Boxes(), Strings{"Message_Connect_Fail"});
    EXPECT_EQ(FileRequests(), Strings{"/listen/Calvenor/data.pak"});
    EXPECT_EQ(Installed("data.pak"), "data v6");
    EXPECT_EQ(Installed("Version.ini"), installed);
    EXPECT_EQ(ui.events.back(), StartEvent());
}

// Without release keys a signed manifest is read as any other: its signature, number and expiry
// are not looked at.
TEST_F(SignedReleaseTest, WithoutKeysASignedManifestIsReadAsBefore) {
    InstallRelease5();
    const platform::EcdsaKeyPair stranger = platform::GenerateEcdsaKeyPair();
    const std::string release = Signed(Text(newFiles, 4, Now() - std::chrono::hours(24)), stranger);
    published.Write("VersionInfo.ini", release);
    published.Write("data.pak", "data v6");
    EXPECT_EQ(Run(), Completed);
    EXPECT_EQ(ui.Boxes(), Strings{});
    EXPECT_EQ(FileRequests(), Strings{"/listen/Calvenor/data.pak"});
    EXPECT_EQ(Installed("data.pak"), "data v6");
    EXPECT_EQ(Installed("Version.ini"), release);
}

// A hand-over that records what it was asked to start, and answers as told.
class RecordingHandOver final : public updater::LauncherHandOver {
  public:
    Start StartNewer(const std::string& path, const updater::ProgramVersion& version,
                     const std::string& sha256) override {
        started.push_back(path + " " + updater::VersionText(version) + " " + sha256);
        return answer;
    }

    Start answer = Start::Running;
    Strings started;
};

// Release 6 names a launcher 2.0.0.0 at its content path; this launcher is 1.0.0.0 and built
// with SELF_UPDATE.
class SelfUpdateTest : public SignedReleaseTest {
  protected:
    // Release 6 with a launcher of `version` whose bytes are `launcher`, served at its content
    // path as `served`.
    void PublishRelease6(const std::string& version, const std::string& launcher,
                         const std::string& served) {
        const std::string sha256 = Digest(launcher).substr(7);
        launcherPath = "/listen/Calvenor-content/" + sha256;
        server.Answer(launcherPath,
                      Reply().Send("HTTP/1.1 200 OK\r\nContent-Length: " +
                                   std::to_string(served.size()) + "\r\n\r\n" + served));
        std::string text = Text(newFiles, 6, Now() + std::chrono::hours(24 * 90));
        const std::size_t release = text.find("[Release]");
        text.insert(release, updater::LauncherSectionText(
                                 {*updater::ParseVersionText(version), sha256, launcher.size()}));
        published.Write("VersionInfo.ini", Signed(text, key));
        published.Write("data.pak", "data v6");
    }
    updater::PassOutcome RunWithHandOver(const char* own = "1.0.0.0") {
        return updater::RunUpdatePass({Host(),
                                       "lanternly",
                                       {key.publicKey},
                                       transferConnections,
                                       *updater::ParseVersionText(own),
                                       {}},
                                      ui, ui, &handOver);
    }
    std::string Record() const { return Installed("[launcher]/launchers.txt"); }
    // The requests of the run `run` made.
    Strings RequestsOf(const std::function<void()>& run) {
        const std::size_t before = server.RequestPaths().size();
        run();
        const Strings paths = server.RequestPaths();
        return Strings(paths.begin() + before, paths.end());
    }
    std::string Staged(const char* version) const {
        return DataDirectory() + "[launcher]\\Calvenor_System-" + version + ".exe";
    }

    RecordingHandOver handOver;
    std::string launcherPath;
};

TEST_F(SelfUpdateTest, ANewerLauncherIsFetchedAndRunsThePassInThisOnesPlace) {
    InstallRelease5();
    PublishRelease6("2.0.0.0", "launcher v2", "launcher v2");
    EXPECT_EQ(RunWithHandOver(), updater::PassOutcome::HandedOver);
    EXPECT_EQ(FileRequests(), Strings{launcherPath});
    EXPECT_EQ(handOver.started,
              Strings{Staged("2.0.0.0") + " 2.0.0.0 " + Digest("launcher v2").substr(7)});
    EXPECT_EQ(Record(), "trial 2.0.0.0 " + Digest("launcher v2").substr(7) + " 1\r\n");
    EXPECT_EQ(Installed("[launcher]/Calvenor_System-2.0.0.0.exe"), "launcher v2");
    EXPECT_EQ(ui.Boxes(), Strings{});
    EXPECT_NE(ui.events.back(), StartEvent()) << "the main application was started";
    EXPECT_EQ(Installed("Version.ini"), installed) << "the old launcher installed the release";
}

// A launcher that fails its check, one that ends at its start, and one longer than a launcher
// can be: this launcher walks the release itself. The first is refused by its digest and the
// third is never fetched: neither is fetched again, nor costs a box again. The second stays on
// trial for the next start's hand-over, and is not fetched again meanwhile.
TEST_F(SelfUpdateTest, ALauncherThatFailsCostsOneBoxAndThisOneWalksTheRelease) {
    using Start = updater::LauncherHandOver::Start;
    const std::string sha256 = Digest("launcher v2").substr(7);
    struct Case {
        const char* what;
        Start answer;
        std::uint64_t size;
        Strings boxes;
        bool fetched;
        bool kept;
        std::string record;
    } const cases[] = {
        {"refused by its checks",
         Start::Refused,
         11,
         {"Message_Connect_Fail"},
         true,
         false,
         "refused " + sha256 + " 1.0.0.0\r\n"},
        {"ended at its start",
         Start::Failed,
         11,
         {},
         true,
         true,
         "trial 2.0.0.0 " + sha256 + " 1\r\n"},
        {"longer than a launcher can be",
         Start::Running,
         updater::kLongestLauncher + 1,
         {"Message_Connect_Fail"},
         false,
         false,
         "refused " + sha256 + " 1.0.0.0\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(appData.path() / "Calvenor" / "[launcher]");
        InstallRelease5();
        PublishRelease6("2.0.0.0", "launcher v2", "launcher v2");
        if (c.size != 11) {
            std::string text = Text(newFiles, 6, Now() + std::chrono::hours(24 * 90));
            text.insert(text.find("[Release]"),
                        updater::LauncherSectionText(
                            {*updater::ParseVersionText("2.0.0.0"), sha256, c.size}));
            published.Write("VersionInfo.ini", Signed(text, key));
        }
        handOver.answer = c.answer;
        handOver.started.clear();
        ui.events.clear();
        const Strings first = RequestsOf([&] { EXPECT_EQ(RunWithHandOver(), Completed); });
        EXPECT_EQ(ui.Boxes(), c.boxes);
        EXPECT_EQ(std::count(first.begin(), first.end(), launcherPath), c.fetched ? 1 : 0);
        EXPECT_EQ(handOver.started.size(), c.fetched ? 1u : 0u);
        EXPECT_EQ(Installed("data.pak"), "data v6");
        EXPECT_EQ(ui.events.back(), StartEvent());
        EXPECT_EQ(InstalledExists("[launcher]/Calvenor_System-2.0.0.0.exe"), c.kept);
        EXPECT_EQ(Record(), c.record);

        InstallRelease5();
        ui.events.clear();
        handOver.started.clear();
        const Strings again = RequestsOf([&] { EXPECT_EQ(RunWithHandOver(), Completed); });
        EXPECT_EQ(again,
                  (Strings{"/listen/Calvenor/VersionInfo.ini", "/listen/Calvenor/data.pak"}));
        EXPECT_EQ(ui.Boxes(), Strings{});
        EXPECT_EQ(handOver.started, Strings{});
        EXPECT_EQ(Record(), c.record);
    }
}

// The pass of the launcher on trial: one that completes with the manifests rotated ends the
// trial and removes the staged versions below it; a Close takes back its start; a pass that
// found no release to rotate, or that was abandoned, leaves its start counted.
TEST_F(SelfUpdateTest, TheLauncherOnTrialEndsItsTrialByCompletingAPass) {
    const std::string trial = "trial 2.0.0.0 " + std::string(64, 'a') + " 1\r\n";
    // The server's requests before the case's run.
    std::size_t before = 0;
    struct Case {
        const char* what;
        std::function<void()> prepare;
        updater::PassOutcome outcome;
        std::string record;
        bool olderKept;
    } const cases[] = {
        {"completed", [] {}, Completed, "", false},
        {"closed",
         [this, &before] {
             // Once the manifest was fetched.
             ui.stopWhen = [this, &before](const RecordingUi&) {
                 return server.RequestPaths().size() > before;
             };
         },
         Stopped, "trial 2.0.0.0 " + std::string(64, 'a') + " 0\r\n", true},
        {"no release to rotate",
         [this] { std::filesystem::remove(published.path() / "VersionInfo.ini"); }, Completed,
         trial, true},
        {"abandoned", [this] { ui.signatureHolds = false; }, Abandoned, trial, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InstallRelease5();
        published.Write("VersionInfo.ini", Release(newFiles, 6));
        published.Write("data.pak", "data v6");
        Install("[launcher]/launchers.txt", trial);
        Install("[launcher]/Calvenor_System-1.5.0.0.exe", "older");
        ui.stopWhen = nullptr;
        ui.signatureHolds = true;
        before = server.RequestPaths().size();
        c.prepare();
        EXPECT_EQ(RunWithHandOver("2.0.0.0"), c.outcome);
        EXPECT_EQ(Record(), c.record);
        EXPECT_EQ(InstalledExists("[launcher]/Calvenor_System-1.5.0.0.exe"), c.olderKept);
    }
}

// A Close while the newer launcher comes: nothing is started or installed, no part of it stays,
// and the installed release is as it was.
TEST_F(SelfUpdateTest, ACloseDuringTheLaunchersDownloadLeavesEverythingAsItWas) {
    InstallRelease5();
    PublishRelease6("2.0.0.0", "launcher v2", "launcher v2");
    server.Answer(launcherPath, Reply()
                                    .Send("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nlaunch")
                                    .Pause(2000)
                                    .Send("er v2"));
    ui.stopWhen = [&](const RecordingUi&) { return server.RequestPaths().size() >= 2; };
    EXPECT_EQ(RunWithHandOver(), Stopped);
    EXPECT_EQ(handOver.started, Strings{});
    EXPECT_EQ(ui.Boxes(), Strings{});
    EXPECT_FALSE(InstalledExists("[launcher]/Calvenor_System-2.0.0.0.exe"));
    EXPECT_FALSE(InstalledExists("[launcher]/Calvenor_System-2.0.0.0.exe.partial"));
    EXPECT_EQ(Installed("Version.ini"), installed);
    EXPECT_EQ(Installed("data.pak"), "data v5");
    EXPECT_NE(ui.events.back(), StartEvent());
}

// Launchers not fetched: not above this one's version, without SELF_UPDATE, and one whose bytes
// do not match the manifest's digest (removed after its box).
TEST_F(SelfUpdateTest, OnlyANewerLauncherWhoseBytesMatchIsHandedOver) {
    struct Case {
        const char* what;
        const char* version;
        const char* served;
        bool selfUpdate;
        Strings boxes;
    } const cases[] = {
        {"the same version", "1.0.0.0", "launcher", true, {}},
        {"an older version", "0.9.9.9", "launcher", true, {}},
        {"without SELF_UPDATE", "2.0.0.0", "launcher", false, {}},
        {"bytes that do not match", "2.0.0.0", "launcher?", true, {"Message_Connect_Fail"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InstallRelease5();
        PublishRelease6(c.version, "launcher", c.served);
        ui.events.clear();
        const std::size_t before = server.RequestPaths().size();
        EXPECT_EQ(c.selfUpdate ? RunWithHandOver() : Run({key.publicKey}), Completed);
        EXPECT_EQ(ui.Boxes(), c.boxes);
        EXPECT_EQ(handOver.started, Strings{});
        EXPECT_EQ(Installed("data.pak"), "data v6");
        EXPECT_FALSE(
            InstalledExists(std::string("[launcher]/Calvenor_System-") + c.version + ".exe"));
        const Strings paths = server.RequestPaths();
        EXPECT_EQ(std::count(paths.begin() + before, paths.end(), launcherPath),
                  c.boxes.empty() ? 0 : 1);
    }
}

}  // namespace
