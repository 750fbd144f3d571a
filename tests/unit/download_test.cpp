#include "updater/download.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>

#include "http_test_server.h"
#include "platform/files.h"
#include "recording_ui.h"
#include "temp_dir.h"

namespace {

using test_support::HttpTestServer;
using test_support::Reply;
using Events = std::vector<std::string>;
using updater::TransferOutcome;
constexpr auto Fetched = TransferOutcome::Fetched;
constexpr auto Failed = TransferOutcome::Failed;
constexpr auto ServerGone = TransferOutcome::ServerGone;

class DownloadFileTest : public ::testing::Test {
  protected:
    std::string Host() const { return "127.0.0.1:" + std::to_string(server.Port()); }
    TransferOutcome Download(const std::string& name) {
        updater::http::Options options;
        options.stallTimeoutMs = 1500;
        return updater::DownloadFile(Host(), temp.Windows(), name, ui, options);
    }
    bool NoPartialFilesLeft() const {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(temp.path())) {
            if (entry.path().extension() == ".partial") return false;
        }
        return true;
    }

    TempDir temp;
    HttpTestServer server;
    RecordingUi ui;
};

TEST_F(DownloadFileTest, StoresTheBodyUnderTheEntrysPathWithTheBusyCursorMeanwhile) {
    std::filesystem::create_directory(temp.path() / "pixmap");
    server.Answer("/listen/Calvenor/pixmap/a.bmp", Reply::WithBody(200, "new picture"));
    temp.Write("pixmap/a.bmp", "old picture that was longer");
    EXPECT_EQ(Download("pixmap\\a.bmp"), Fetched);
    EXPECT_EQ(temp.Read("pixmap/a.bmp"), "new picture");
    EXPECT_EQ(ui.events, (Events{"busy", "default cursor"}));
    EXPECT_TRUE(NoPartialFilesLeft());
}

TEST_F(DownloadFileTest, NoContentStoresAnEmptyFile) {
    server.Answer("/listen/Calvenor/empty.txt", Reply().Send("HTTP/1.1 204 No Content\r\n\r\n"));
    temp.Write("empty.txt", "old");
    EXPECT_EQ(Download("empty.txt"), Fetched);
    EXPECT_EQ(temp.Read("empty.txt"), "");
}

// Each failure is shown alike; the caller learns whether the server answered at all or was gone.
struct FailureCase {
    const char* what;
    Reply reply;
    TransferOutcome outcome;
};

class FailedTransferTest : public DownloadFileTest,
                           public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedTransferTest, ReportsOnceAndKeepsTheEarlierCopy) {
    server.Answer("/listen/Calvenor/app.dll", GetParam().reply);
    temp.Write("app.dll", "good old copy");
    EXPECT_EQ(Download("app.dll"), GetParam().outcome) << GetParam().what;
    EXPECT_EQ(temp.Read("app.dll"), "good old copy");
    EXPECT_EQ(ui.events, (Events{"busy", "box Message_Connect_Fail", "default cursor"}));
    EXPECT_TRUE(NoPartialFilesLeft());
}

TEST_P(FailedTransferTest, LeavesNoFileWhereThereWasNone) {
    server.Answer("/listen/Calvenor/app.dll", GetParam().reply);
    EXPECT_EQ(Download("app.dll"), GetParam().outcome) << GetParam().what;
    EXPECT_FALSE(temp.Exists("app.dll"));
    EXPECT_TRUE(NoPartialFilesLeft());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, FailedTransferTest,
    ::testing::Values(
        FailureCase{"not found", Reply::WithBody(404, "no such file"), Failed},
        FailureCase{"server error", Reply::WithBody(500, "oops"), Failed},
        FailureCase{"body cut short",
                    Reply().Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part"),
                    ServerGone},
        FailureCase{"stalled",
                    Reply().Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12").Pause(6000),
                    ServerGone},
        FailureCase{"https redirect", Reply::Redirect(302, "https://127.0.0.1/x"), Failed}));

// A body is checked against the SHA-256 digest its entry names, through redirects too.
struct DigestCase {
    const char* what;
    Reply reply;
    bool matches;
};

class DigestTest : public DownloadFileTest, public ::testing::WithParamInterface<DigestCase> {
  protected:
    static constexpr const char* kDigestOfAbc =
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
};

TEST_P(DigestTest, InstallsOnlyABodyThatMatches) {
    const DigestCase& c = GetParam();
    server.Answer("/listen/Calvenor/a.dat", c.reply);
    server.Answer("/listen/Calvenor/moved/a.dat", Reply::WithBody(200, "abc"));
    temp.Write("a.dat", "good old copy");
    updater::http::Options options;
    options.stallTimeoutMs = 1500;
    EXPECT_EQ(updater::DownloadFile(Host(), temp.Windows(), "a.dat", ui, options, kDigestOfAbc),
              c.matches ? Fetched : Failed)
        << c.what;
    EXPECT_EQ(temp.Read("a.dat"), c.matches ? "abc" : "good old copy") << c.what;
    EXPECT_EQ(ui.Boxes(), c.matches ? Events{} : Events{"Message_Connect_Fail"}) << c.what;
    EXPECT_TRUE(NoPartialFilesLeft()) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, DigestTest,
    ::testing::Values(
        DigestCase{"the very bytes", Reply::WithBody(200, "abc"), true},
        DigestCase{"a changed byte", Reply::WithBody(200, "abd"), false},
        DigestCase{"a body cut short by a proxy, its length adjusted", Reply::WithBody(200, "ab"),
                   false},
        DigestCase{"an empty body", Reply::WithBody(200, ""), false},
        DigestCase{"after a redirect whose own body is dropped",
                   Reply().Send("HTTP/1.1 302 Found\r\nLocation: /listen/Calvenor/moved/a.dat\r\n"
                                "Content-Length: 3\r\n\r\nxyz"),
                   true}));

// A body is held to the size its entry gives, whatever the reply's head says: one byte beyond
// fails the transfer at once. Each reply below then holds its connection open far longer than
// the test waits.
struct SizeCase {
    const char* what;
    Reply reply;
    bool fits;
};

class SizeLimitTest : public DownloadFileTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SizeLimitTest, InstallsOnlyABodyNoLongerThanItsSize) {
    const SizeCase& c = GetParam();
    server.Answer("/listen/Calvenor/a.dat", c.reply);
    server.Answer("/listen/Calvenor/moved/a.dat", Reply::WithBody(200, "abc"));
    temp.Write("a.dat", "good old copy");
    updater::http::Options options;
    options.stallTimeoutMs = 60000;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(updater::DownloadFile(Host(), temp.Windows(), "a.dat", ui, options, std::nullopt, 3),
              c.fits ? Fetched : Failed)
        << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5)) << c.what;
    EXPECT_EQ(temp.Read("a.dat"), c.fits ? "abc" : "good old copy") << c.what;
    EXPECT_EQ(ui.Boxes(), c.fits ? Events{} : Events{"Message_Connect_Fail"}) << c.what;
    EXPECT_TRUE(NoPartialFilesLeft()) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, SizeLimitTest,
    ::testing::Values(
        SizeCase{"exactly its size", Reply::WithBody(200, "abc"), true},
        SizeCase{"one byte more, as its length says", Reply::WithBody(200, "abcd"), false},
        SizeCase{
            "a length that lies, the fourth byte sent and the rest held back",
            Reply().Send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nabcd").Pause(30000),
            false},
        SizeCase{"chunked, one byte more in a second chunk, the end held back",
                 Reply()
                     .Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "3\r\nabc\r\n1\r\nd\r\n")
                     .Pause(30000),
                 false},
        SizeCase{"chunked, exactly its size",
                 Reply().Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "2\r\nab\r\n1\r\nc\r\n0\r\n\r\n"),
                 true},
        SizeCase{"after a redirect whose own body is dropped",
                 Reply().Send("HTTP/1.1 302 Found\r\nLocation: /listen/Calvenor/moved/a.dat\r\n"
                              "Content-Length: 3\r\n\r\nxyz"),
                 true}));

TEST_F(DownloadFileTest, RefusedConnectionIsAFailedTransfer) {
    updater::http::Options options;
    options.connectTimeoutMs = 2000;
    EXPECT_EQ(updater::DownloadFile("127.0.0.1:1", temp.Windows(), "a.txt", ui, options),
              ServerGone);
    EXPECT_EQ(ui.Boxes(), Events{"Message_Connect_Fail"});
}

TEST_F(DownloadFileTest, AFileThatCannotBeOpenedGoesToTheCallerWithoutABox) {
    try {
        Download("missing-folder\\a.txt");
        FAIL() << "no failure";
    } catch (const platform::FileError& failure) {
        EXPECT_NE(std::string(failure.what())
                      .find("Cannot create file \"" + temp.Windows() + "missing-folder\\a.txt\". "),
                  std::string::npos)
            << failure.what();
    }
    EXPECT_EQ(ui.events, (Events{"busy", "default cursor"}));
    EXPECT_TRUE(server.Requests().empty());
}

// Files of this process cannot grow past `bytes` while it lives: a write beyond fails as on a
// full disk (EFBIG instead of a signal).
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

  private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

TEST_F(DownloadFileTest, ABodyThatCannotBeWrittenGoesToTheCallerAndKeepsTheEarlierCopy) {
    server.Answer("/listen/Calvenor/data.pak", Reply::WithBody(200, std::string(512 * 1024, 'n')));
    temp.Write("data.pak", "good old copy");
    {
        const FileSizeLimit limit(128 * 1024);
        try {
            Download("data.pak");
            FAIL() << "no failure";
        } catch (const platform::FileError& failure) {
            EXPECT_NE(std::string(failure.what()).find("Cannot write file"), std::string::npos)
                << failure.what();
        }
    }
    EXPECT_EQ(temp.Read("data.pak"), "good old copy");
    EXPECT_EQ(ui.events, (Events{"busy", "default cursor"}));
    EXPECT_TRUE(NoPartialFilesLeft());
}

TEST_F(DownloadFileTest, KeepsTheWindowResponsiveWhileWaiting) {
    server.Answer(
        "/listen/Calvenor/slow.txt",
        Reply().Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n").Pause(400).Send("done"));
    EXPECT_EQ(Download("slow.txt"), Fetched);
    EXPECT_EQ(temp.Read("slow.txt"), "done");
    EXPECT_GE(ui.responsiveCalls, 4);
}

}  // namespace
