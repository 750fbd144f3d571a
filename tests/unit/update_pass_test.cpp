#include "updater/update_pass.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "http_test_server.h"
#include "platform/files.h"
#include "recording_ui.h"
#include "temp_dir.h"
#include "updater/manifest.h"

namespace {

using test_support::HttpTestServer;
using test_support::Reply;
using Strings = std::vector<std::string>;

// The data directory lives in a test folder standing in for %AppData%; the server publishes the
// files of another test folder under /listen/Calvenor/.
class UpdatePassTest : public ::testing::Test {
  protected:
    UpdatePassTest() {
        std::filesystem::create_directories(appData.path() / "Calvenor" / "pixmap");
        setenv("AppData", appData.path().string().c_str(), 1);
        server.ServeFiles("/listen/Calvenor/", published.path().string());
        published.Write("Calvenor.exe", "signed main application");
    }
    ~UpdatePassTest() override { unsetenv("AppData"); }

    std::string Host() const { return "127.0.0.1:" + std::to_string(server.Port()); }
    std::string DataDirectory() const { return appData.path().string() + "\\Calvenor\\"; }
    bool Run() { return updater::RunUpdatePass(Host(), "lanternly", ui); }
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

    TempDir appData;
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
    EXPECT_TRUE(Run());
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
    EXPECT_TRUE(Run());
    EXPECT_EQ(FileRequests(), Strings{"/listen/Calvenor/pixmap/a.bmp"});
    EXPECT_EQ(Installed("pixmap/a.bmp"), "new picture");
    EXPECT_EQ(ui.Boxes(), Strings{});
}

TEST_F(UpdatePassTest, AnEmptyServerManifestFetchesNothingAndBecomesTheInstalledOne) {
    published.Write("VersionInfo.ini", "");
    Install("Version.ini", "[Version]\r\nold.dll=1\r\n");
    Install("Calvenor.exe", "installed");
    EXPECT_TRUE(Run());
    EXPECT_EQ(FileRequests(), Strings{});
    EXPECT_EQ(ui.events.back(), StartEvent());
    EXPECT_EQ(Installed("Version.ini"), "");
}

TEST_F(UpdatePassTest, AFileThatCannotBeWrittenAbandonsThePass) {
    const std::string installed = "[Version]\r\nCalvenor.exe=0.9\r\n";
    published.Write("VersionInfo.ini", "[Version]\r\nCalvenor.exe=1.0\r\nnofolder\\x.dll=1\r\n");
    published.Write("nofolder/x.dll", "x");
    Install("Version.ini", installed);
    EXPECT_FALSE(Run());
    EXPECT_EQ(ui.Boxes(), Strings{"檔案下載失敗!"});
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
    EXPECT_TRUE(Run());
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
    EXPECT_TRUE(Run());
    EXPECT_EQ(ui.Boxes(), (Strings{"Message_Connect_Fail", "Message_Connect_Fail"}));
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
    EXPECT_TRUE(Run());
    EXPECT_EQ(Installed("old.dll"), "old v2");
    EXPECT_EQ(Installed("new.dll"), "new v1");
}

TEST_F(UpdatePassTest, AFailedManifestFetchLeavesTheInstalledManifestAsItWas) {
    const std::string installed = "[Version]\r\nCalvenor.exe=1\r\n";
    server.Answer("/listen/Calvenor/VersionInfo.ini", Reply::WithBody(500, "down"));
    Install("Version.ini", installed);
    Install("Calvenor.exe", "installed");
    EXPECT_TRUE(Run());
    EXPECT_EQ(ui.Boxes(), Strings{"Message_Connect_Fail"});
    EXPECT_EQ(ui.events.back(), StartEvent());
    EXPECT_EQ(Installed("Version.ini"), installed);
}

TEST_F(UpdatePassTest, UnusableNamesAreSkippedWithoutAMessage) {
    published.Write("VersionInfo.ini",
                    "[Version]\r\n..\\evil.dll=1\r\npixmap\\..\\..\\evil.dll=1\r\n\\abs.dll=1\r\n"
                    "C:\\x.dll=1\r\nCON.txt=1\r\nok.dll=1\r\n");
    published.Write("ok.dll", "ok");
    Install("Calvenor.exe", "installed");
    EXPECT_TRUE(Run());
    EXPECT_EQ(FileRequests(), Strings{"/listen/Calvenor/ok.dll"});
    EXPECT_EQ(ui.Boxes(), Strings{});
    EXPECT_FALSE(appData.Exists("evil.dll"));
}

TEST_F(UpdatePassTest, AMainApplicationThatFailsItsCheckIsNotStartedAndNothingRotates) {
    published.Write("VersionInfo.ini", "[Version]\r\nCalvenor.exe=1.0\r\n");
    Install("Version.ini", "installed manifest");
    ui.signatureHolds = false;
    EXPECT_FALSE(Run());
    EXPECT_EQ(ui.Boxes(), Strings{"檔案下載失敗!"});
    EXPECT_EQ(Installed("Version.ini"), "installed manifest");
    EXPECT_TRUE(InstalledExists("VersionInfo.ini"));
}

TEST_F(UpdatePassTest, ANewManifestThatCannotBeOpenedGoesToTheCaller) {
    std::filesystem::create_directory(appData.path() / "Calvenor" / "VersionInfo.ini");
    EXPECT_THROW(Run(), platform::FileError);
    EXPECT_EQ(ui.Boxes(), Strings{});
}

}  // namespace
