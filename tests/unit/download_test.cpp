#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "download_file.h"
#include "http_test_server.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "recording_ui.h"
#include "temp_dir.h"
#include "text/hex.h"

namespace {

using test_support::HttpTestServer;
using test_support::Reply;
using Events = std::vector<std::string>;
using updater::TransferOutcome;
constexpr auto Fetched = TransferOutcome::Fetched;
// Failed stands for an answer that came but could not be used, such as a 404 or a wrong digest;
// ServerGone for a refused connection, or a body that stalled or was cut.
constexpr auto Failed = TransferOutcome::Failed;
constexpr auto ServerGone = TransferOutcome::ServerGone;

// The limits of the tests that cut transfers: what they show is which requests follow a cut, so
// the pause before each is a few milliseconds in place of the program's second.
updater::http::TimeLimits ShortResumePause() {
    updater::http::TimeLimits limits;
    limits.resumePauseMs = 5;
    return limits;
}

// GoogleTest builds a new fixture object for each test, so scripted replies, stored files and
// recorded events do not carry over from one test to the next.
class DownloadFileTest : public ::testing::Test {
  protected:
    std::string Host() const { return "127.0.0.1:" + std::to_string(server.Port()); }
    // Replies that stall pause for 6000 ms, so a limit of 1500 ms ends them well before the server
    // goes on. No digest, size or resuming is asked for here.
    TransferOutcome Download(const std::string& name) {
        updater::http::TimeLimits limits;
        limits.stallTimeoutMs = 1500;
        return DownloadFile(Host(), temp.Windows(), name, ui, limits);
    }
    // Searches subfolders too, since an entry such as pixmap\a.bmp is stored in one. extension()
    // gives the last suffix, so a.dat.partial counts as .partial.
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
    // The folder has to be there first: a download into a missing one ends in a FileError, as a
    // later test shows.
    std::filesystem::create_directory(temp.path() / "pixmap");
    server.Answer("/listen/Calvenor/pixmap/a.bmp", Reply::WithBody(200, "new picture"));
    // Longer than the new body, so that writing over the old file without cutting it would leave a
    // tail and fail the comparison.
    temp.Write("pixmap/a.bmp", "old picture that was longer");
    EXPECT_EQ(Download("pixmap\\a.bmp"), Fetched);
    EXPECT_EQ(temp.Read("pixmap/a.bmp"), "new picture");
    EXPECT_EQ(ui.events, (Events{"busy", "default cursor"}));
    EXPECT_TRUE(NoPartialFilesLeft());
}

TEST_F(DownloadFileTest, NoContentStoresAnEmptyFile) {
    // A 204 has no body by the HTTP standard, and this one gives no length either, so the transfer
    // has to end at the blank line after the head.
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

// Both tests below run for each of the six rows, once with an earlier copy in place and once
// without, which makes twelve runs.
class FailedTransferTest : public DownloadFileTest,
                           public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedTransferTest, ReportsOnceAndKeepsTheEarlierCopy) {
    server.Answer("/listen/Calvenor/app.dll", GetParam().reply);
    temp.Write("app.dll", "good old copy");
    EXPECT_EQ(Download("app.dll"), GetParam().outcome) << GetParam().what;
    EXPECT_EQ(temp.Read("app.dll"), "good old copy");
    // The whole list is compared, so a second box, or a cursor restored before the box, fails the
    // test too.
    EXPECT_EQ(ui.events, (Events{"busy", "box Message_Connect_Fail", "default cursor"}));
    EXPECT_TRUE(NoPartialFilesLeft());
}

TEST_P(FailedTransferTest, LeavesNoFileWhereThereWasNone) {
    server.Answer("/listen/Calvenor/app.dll", GetParam().reply);
    EXPECT_EQ(Download("app.dll"), GetParam().outcome) << GetParam().what;
    EXPECT_FALSE(temp.Exists("app.dll"));
    EXPECT_TRUE(NoPartialFilesLeft());
}

// The status decides before the body does: the 404 whose body stalls is still Failed, while a 200
// that stalls after 2 of 10 bytes, or closes after 9 of 100, is ServerGone.
INSTANTIATE_TEST_SUITE_P(
    Replies, FailedTransferTest,
    ::testing::Values(
        FailureCase{"not found", Reply::WithBody(404, "no such file"), Failed},
        FailureCase{"server error", Reply::WithBody(500, "oops"), Failed},
        FailureCase{
            "not found, its body stalled",
            Reply().Send("HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\nno").Pause(6000),
            Failed},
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
    // The SHA-256 digest of the three bytes "abc", the body that the matching rows deliver.
    static constexpr const char* kDigestOfAbc =
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
};

TEST_P(DigestTest, InstallsOnlyABodyThatMatches) {
    const DigestCase& c = GetParam();
    server.Answer("/listen/Calvenor/a.dat", c.reply);
    // Reached only by the row that redirects; the others get their body from the first path.
    server.Answer("/listen/Calvenor/moved/a.dat", Reply::WithBody(200, "abc"));
    temp.Write("a.dat", "good old copy");
    updater::http::TimeLimits limits;
    limits.stallTimeoutMs = 1500;
    // A mismatch is Failed and not ServerGone, because the body itself arrived complete.
    EXPECT_EQ(DownloadFile(Host(), temp.Windows(), "a.dat", ui, limits, kDigestOfAbc),
              c.matches ? Fetched : Failed)
        << c.what;
    EXPECT_EQ(temp.Read("a.dat"), c.matches ? "abc" : "good old copy") << c.what;
    EXPECT_EQ(ui.Boxes(), c.matches ? Events{} : Events{"Message_Connect_Fail"}) << c.what;
    EXPECT_TRUE(NoPartialFilesLeft()) << c.what;
}

// In the row with "ab" the length agrees with the body, so nothing in the transfer looks wrong and
// the digest alone tells. In the redirect row "xyz" must reach neither the file nor the digest, or
// the "abc" that follows would not match.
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
    updater::http::TimeLimits limits;
    // Far above the 5 seconds allowed below, and the held replies pause for 30 seconds. A failure
    // within 5 seconds therefore comes from the size and not from the stall limit or the close.
    limits.stallTimeoutMs = 60000;
    const auto began = std::chrono::steady_clock::now();
    // No digest is given, so the size of 3 is what tells "abc" from "abcd".
    EXPECT_EQ(DownloadFile(Host(), temp.Windows(), "a.dat", ui, limits, std::nullopt, 3),
              c.fits ? Fetched : Failed)
        << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5)) << c.what;
    EXPECT_EQ(temp.Read("a.dat"), c.fits ? "abc" : "good old copy") << c.what;
    EXPECT_EQ(ui.Boxes(), c.fits ? Events{} : Events{"Message_Connect_Fail"}) << c.what;
    EXPECT_TRUE(NoPartialFilesLeft()) << c.what;
}

// Chunked replies carry no Content-Length, so their bytes have to be counted as they come, across
// chunks and without the chunk heads: 2 + 1 makes exactly 3 and fits, while 3 + 1 makes 4 and
// fails. The "xyz" of the redirect does not count towards the size of the file that follows.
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

// Goes to port 1, where no server is expected, instead of the fixture's own. A refused connection
// gives the same outcome as a body cut on its way.
TEST_F(DownloadFileTest, RefusedConnectionIsAFailedTransfer) {
    updater::http::TimeLimits limits;
    limits.connectTimeoutMs = 2000;
    EXPECT_EQ(DownloadFile("127.0.0.1:1", temp.Windows(), "a.txt", ui, limits), ServerGone);
    EXPECT_EQ(ui.Boxes(), Events{"Message_Connect_Fail"});
}

TEST_F(DownloadFileTest, AFileThatCannotBeOpenedGoesToTheCallerWithoutABox) {
    try {
        Download("missing-folder\\a.txt");
        // FAIL returns from the test and throws nothing, so the handler below does not swallow it.
        FAIL() << "no failure";
    } catch (const platform::FileError& failure) {
        EXPECT_NE(std::string(failure.what())
                      .find("Cannot create file \"" + temp.Windows() + "missing-folder\\a.txt\". "),
                  std::string::npos)
            << failure.what();
    }
    // The cursor is restored even though an exception leaves the download.
    EXPECT_EQ(ui.events, (Events{"busy", "default cursor"}));
    // The file is opened before the server is asked, so a place that cannot be written to costs no
    // request.
    EXPECT_TRUE(server.Requests().empty());
}

// Files of this process cannot grow past `bytes` while it lives: a write beyond fails as on a
// full disk (EFBIG instead of a signal).
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // The default action of SIGXFSZ ends the process, so it is ignored before the limit is
        // lowered.
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        // Only the soft limit changes. An unprivileged process cannot raise a lowered hard limit
        // again, and the destructor could then not restore the saved one.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        // Undone in the opposite order: the limit goes back first, so that no write can meet the
        // lowered limit with the earlier signal action in place.
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

  private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

TEST_F(DownloadFileTest, ABodyThatCannotBeWrittenGoesToTheCallerAndKeepsTheEarlierCopy) {
    // Four times the limit of 128 KiB set below, so the write fails with the transfer already
    // under way and part of the body stored.
    server.Answer("/listen/Calvenor/data.pak", Reply::WithBody(200, std::string(512 * 1024, 'n')));
    temp.Write("data.pak", "good old copy");
    {
        // Holds for the whole process, so the block ends it before the checks that follow.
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
    // No box, just as for a file that cannot be opened: trouble with local files is left to the
    // caller.
    EXPECT_EQ(ui.events, (Events{"busy", "default cursor"}));
    EXPECT_TRUE(NoPartialFilesLeft());
}

TEST_F(DownloadFileTest, KeepsTheWindowResponsiveWhileWaiting) {
    server.Answer(
        "/listen/Calvenor/slow.txt",
        Reply().Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n").Pause(400).Send("done"));
    EXPECT_EQ(Download("slow.txt"), Fetched);
    EXPECT_EQ(temp.Read("slow.txt"), "done");
    // The server is silent for 400 ms between head and body. Waiting for it in one long block
    // would keep the interface from being called often enough.
    EXPECT_GE(ui.responsiveCalls, 4);
}

// A box left open does not count against the time limits of the downloads still running: their
// clocks, the stall limit's and the floor's window, start again when it closes.
TEST_F(DownloadFileTest, ABoxLeftOpenDoesNotCountAgainstTheOthersTimeLimits) {
    server.Answer("/listen/Calvenor/a.dat", Reply::WithBody(404, "gone"));
    server.Answer(
        "/listen/Calvenor/b.dat",
        Reply().Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n").Pause(1800).Send("b new"));
    // a.dat's box comes once b.dat's head is in; it stays open longer than the stall limit and the
    // floor's window, within which b.dat moves less than the floor; b.dat's body comes after it
    // closes.
    test_support::Adjustment later;
    later.delayMs = 300;
    server.Adjust("/listen/Calvenor/a.dat", later);
    ui.whileBoxIsOpen = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1200)); };
    updater::http::TimeLimits limits;
    limits.stallTimeoutMs = 1000;
    limits.slowWindowMs = 1000;
    limits.leastBytesPerWindow = 1000;
    updater::Downloads downloads(Host(), temp.Windows(), ui, 2, limits);
    downloads.Start("a.dat");
    downloads.Start("b.dat");
    const updater::Downloads::Outcome first = downloads.WaitForOne();
    EXPECT_EQ(first.name, "a.dat");
    EXPECT_EQ(first.outcome, updater::TransferOutcome::Failed);
    const updater::Downloads::Outcome second = downloads.WaitForOne();
    EXPECT_EQ(second.name, "b.dat");
    EXPECT_EQ(second.outcome, updater::TransferOutcome::Fetched);
    EXPECT_EQ(temp.Read("b.dat"), "b new");
    EXPECT_EQ(ui.Boxes(), Events{"Message_Connect_Fail"});
}

// A web server drops a connection whose data is not taken for a while: a download cut while the
// box of another stood open is tried once more, and only its own failure would show a box.
TEST_F(DownloadFileTest, ADownloadCutWhileABoxStoodOpenIsTriedOnceMore) {
    server.Answer("/listen/Calvenor/a.dat", Reply::WithBody(404, "gone"));
    // b.dat's first reply is cut (the connection closes) while the box is open.
    server.AnswerInTurn("/listen/Calvenor/b.dat",
                        {Reply().Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nb").Pause(400),
                         Reply::WithBody(200, "b new")});
    ui.whileBoxIsOpen = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1200)); };
    updater::Downloads downloads(Host(), temp.Windows(), ui, 2, ShortResumePause());
    downloads.Start("a.dat");
    downloads.Start("b.dat");
    EXPECT_EQ(downloads.WaitForOne().name, "a.dat");
    const updater::Downloads::Outcome second = downloads.WaitForOne();
    EXPECT_EQ(second.name, "b.dat");
    EXPECT_EQ(second.outcome, updater::TransferOutcome::Fetched);
    EXPECT_EQ(temp.Read("b.dat"), "b new");
    EXPECT_EQ(ui.Boxes(), Events{"Message_Connect_Fail"});
    EXPECT_TRUE(NoPartialFilesLeft());
}

// Once only: a download cut again after its second try shows the box, as a gone server.
TEST_F(DownloadFileTest, ADownloadCutAgainAfterItsSecondTryIsAFailure) {
    server.Answer("/listen/Calvenor/a.dat", Reply::WithBody(404, "gone"));
    const Reply cut = Reply().Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nb").Pause(400);
    server.AnswerInTurn("/listen/Calvenor/b.dat", {cut, cut, Reply::WithBody(200, "b new")});
    ui.whileBoxIsOpen = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1200)); };
    temp.Write("b.dat", "old b");
    updater::Downloads downloads(Host(), temp.Windows(), ui, 2, ShortResumePause());
    downloads.Start("a.dat");
    downloads.Start("b.dat");
    EXPECT_EQ(downloads.WaitForOne().name, "a.dat");
    EXPECT_EQ(downloads.WaitForOne().outcome, updater::TransferOutcome::ServerGone);
    EXPECT_EQ(temp.Read("b.dat"), "old b");
    EXPECT_EQ(ui.Boxes(), (Events{"Message_Connect_Fail", "Message_Connect_Fail"}));
    EXPECT_TRUE(NoPartialFilesLeft());
}

// Resuming, as a nonzero TRANSFER_CONNECTIONS has it: the body of an entry with a digest that
// is cut on its way is kept, and the retries of the same pass (then the next run) ask for the
// rest; whatever the server answers, the digest over the whole body decides. Every transfer
// below first gets the head of the whole 1000-byte file and its first 400 bytes, then the row's
// replies in turn.
std::string Numbered(std::size_t size) {
    std::string content(size, '\0');
    // The letters repeat every 23 bytes, and no distance between the offsets used below is a
    // multiple of 23, so a piece stored at the wrong offset shows. Byte 0 is 'a', for example, and
    // byte 400 is 'j', as 400 % 23 is 9.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 23);
    return content;
}

// Has to stay above kRest, which is cut from it: such objects of one file are initialized from top
// to bottom.
const std::string kContent = Numbered(1000);

std::string Sha256Hex(const std::string& content) {
    platform::Sha256 digest;
    digest.Update(content.data(), content.size());
    return hex::Lower(digest.Finish());
}

// The whole file's head, then `count` bytes of its body from `first` on, then the close.
Reply Cut(std::size_t first, std::size_t count) {
    // The length stays 1000 whatever count is. That is how the client can tell a cut from a
    // complete body: Cut(0, 400) leaves 600 bytes owing.
    return Reply().Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" +
                        kContent.substr(first, count));
}

// A 206 for `body` as the bytes from `first` on of a file of `complete` bytes; the connection
// closes after `sent` bytes of the body when given.
Reply Partial(std::size_t first, const std::string& body, std::size_t complete = 1000,
              std::optional<std::size_t> sent = std::nullopt) {
    // The last position in Content-Range is inclusive, hence the - 1: 600 bytes from 400 on read
    // "bytes 400-999/1000". The body therefore needs at least one byte. Content-Length gives the
    // size of the whole body even when fewer bytes are sent, so 300 sent of 600 is a cut.
    return Reply().Send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                        std::to_string(first) + "-" + std::to_string(first + body.size() - 1) +
                        "/" + std::to_string(complete) +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                        body.substr(0, sent.value_or(body.size())));
}

Reply Whole() { return Reply::WithBody(200, kContent); }

class ResumeTest : public DownloadFileTest {
  protected:
    // Each test starts with an installed copy, so that one which fails or is stopped can show it
    // unchanged.
    ResumeTest() { temp.Write("a.dat", "good old copy"); }

    TransferOutcome Fetch(bool resume, bool withDigest = true,
                          updater::http::TimeLimits limits = ShortResumePause()) {
        limits.stallTimeoutMs = 1500;
        return DownloadFile(Host(), temp.Windows(), "a.dat", ui, limits,
                            withDigest ? std::optional(Sha256Hex(kContent)) : std::nullopt,
                            kContent.size(), resume);
    }
    // The Range header of each request, "" where there was none.
    Events Ranges() const {
        Events ranges;
        for (const std::string& request : server.Requests()) {
            const std::size_t at = request.find("\r\nRange: ");
            ranges.push_back(at == std::string::npos
                                 ? ""
                                 : request.substr(at + 9, request.find("\r\n", at + 2) - at - 9));
        }
        return ranges;
    }
};

struct ResumeCase {
    const char* what;
    // What the server sends after the first cut, one reply for each further request.
    std::vector<Reply> replies;
    TransferOutcome outcome;
    // One element for each request, so the list fixes the number of tries as well as their
    // offsets. An "" after a range means that the kept bytes were given up and the file was asked
    // for from zero.
    Events ranges;
    // What a.dat.partial holds afterwards; none: no such file.
    std::optional<std::string> kept;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's label; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const ResumeCase& c, std::ostream* out) { *out << c.what; }

class ResumeTableTest : public ResumeTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(ResumeTableTest, TheDigestOfTheWholeBodyDecides) {
    const ResumeCase& c = GetParam();
    // Leaves 400 bytes kept before the row's own replies begin.
    std::vector<Reply> replies{Cut(0, 400)};
    replies.insert(replies.end(), c.replies.begin(), c.replies.end());
    server.AnswerInTurn("/listen/Calvenor/a.dat", replies);
    EXPECT_EQ(Fetch(true), c.outcome);
    EXPECT_EQ(Ranges(), c.ranges);
    EXPECT_EQ(temp.Read("a.dat"), c.outcome == Fetched ? kContent : "good old copy");
    EXPECT_EQ(ui.Boxes(), c.outcome == Fetched ? Events{} : Events{"Message_Connect_Fail"});
    EXPECT_EQ(temp.Exists("a.dat.partial"), c.kept.has_value());
    if (c.kept) {
        EXPECT_TRUE(temp.Read("a.dat.partial") == *c.kept);
    }
}

const std::string kRest = kContent.substr(400);

// The offsets add up over the tries: 400 kept and 300 more of the rest give "bytes=700-", and
// another 100 leave 800 kept. The 600 bytes of 'x' have the right size, so only the digest refuses
// them. With the "!" the rest is 601 bytes, and 400 + 601 is one over the size of 1000. In the
// last row the single empty reply serves both retries.
INSTANTIATE_TEST_SUITE_P(
    Replies, ResumeTableTest,
    ::testing::Values(
        ResumeCase{"a 206 for the rest is appended",
                   {Partial(400, kRest)},
                   Fetched,
                   {"", "bytes=400-"},
                   std::nullopt},
        ResumeCase{
            "a 200 is taken from zero", {Whole()}, Fetched, {"", "bytes=400-"}, std::nullopt},
        ResumeCase{"a 416 starts again from zero",
                   {Reply::WithBody(416, ""), Whole()},
                   Fetched,
                   {"", "bytes=400-", ""},
                   std::nullopt},
        ResumeCase{"a range from another byte starts again from zero",
                   {Partial(0, kContent), Whole()},
                   Fetched,
                   {"", "bytes=400-", ""},
                   std::nullopt},
        ResumeCase{"a range short of the end starts again from zero",
                   {Partial(400, kContent.substr(400, 100)), Whole()},
                   Fetched,
                   {"", "bytes=400-", ""},
                   std::nullopt},
        ResumeCase{"a retry cut again goes on from where it was cut",
                   {Partial(400, kRest, 1000, 300), Partial(700, kContent.substr(700))},
                   Fetched,
                   {"", "bytes=400-", "bytes=700-"},
                   std::nullopt},
        ResumeCase{"a digest mismatch after resuming removes the body",
                   {Partial(400, std::string(600, 'x'))},
                   Failed,
                   {"", "bytes=400-"},
                   std::nullopt},
        ResumeCase{"the size counts the bytes kept",
                   {Partial(400, kRest + "!", 1001)},
                   Failed,
                   {"", "bytes=400-"},
                   std::nullopt},
        ResumeCase{"a 404 to the retry removes the body",
                   {Reply::WithBody(404, "gone")},
                   Failed,
                   {"", "bytes=400-"},
                   std::nullopt},
        ResumeCase{"cut on both retries: the server is gone, the body kept",
                   {Partial(400, kRest, 1000, 300), Partial(700, kContent.substr(700), 1000, 100)},
                   ServerGone,
                   {"", "bytes=400-", "bytes=700-"},
                   kContent.substr(0, 800)},
        ResumeCase{"refused on both retries: the server is gone, the body kept",
                   {Reply()},
                   ServerGone,
                   {"", "bytes=400-", "bytes=400-"},
                   kContent.substr(0, 400)}));

// The tests above try again after a few milliseconds; the retry does wait the pause it is given.
TEST_F(ResumeTest, TheRetryComesAfterThePause) {
    server.AnswerInTurn("/listen/Calvenor/a.dat", {Cut(0, 400), Partial(400, kRest)});
    updater::http::TimeLimits limits;
    limits.resumePauseMs = 300;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(Fetch(true, true, limits), Fetched);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
    EXPECT_EQ(Ranges(), (Events{"", "bytes=400-"}));
}

// The pause before a resume holds up that file alone: a file fetched beside it, whose reply comes
// during the pause, is done long before the pause ends.
TEST_F(ResumeTest, ThePauseHoldsUpNoOtherFile) {
    server.AnswerInTurn("/listen/Calvenor/a.dat", {Cut(0, 400), Partial(400, kRest)});
    server.Answer("/listen/Calvenor/b.dat", Reply::WithBody(200, "b"));
    test_support::Adjustment late;
    late.delayMs = 300;
    server.Adjust("/listen/Calvenor/b.dat", late);
    updater::http::TimeLimits limits;
    limits.resumePauseMs = 3000;
    updater::Downloads downloads(Host(), temp.Windows(), ui, 2, limits);
    const auto began = std::chrono::steady_clock::now();
    downloads.Start("a.dat", Sha256Hex(kContent), kContent.size(), true);
    downloads.Start("b.dat");
    const updater::Downloads::Outcome first = downloads.WaitForOne();
    EXPECT_EQ(first.name, "b.dat");
    EXPECT_EQ(first.outcome, Fetched);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2000));
    const updater::Downloads::Outcome second = downloads.WaitForOne();
    EXPECT_EQ(second.name, "a.dat");
    EXPECT_EQ(second.outcome, Fetched);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(3000));
    EXPECT_TRUE(temp.Read("a.dat") == kContent);
    EXPECT_EQ(temp.Read("b.dat"), "b");
}

// Reply() sends nothing before the close, so no byte of the body is stored. The single request
// shows that a retry needs something to go on from.
TEST_F(ResumeTest, NothingKeptMeansNoRetry) {
    server.Answer("/listen/Calvenor/a.dat", Reply());
    EXPECT_EQ(Fetch(true), ServerGone);
    EXPECT_EQ(Ranges(), Events{""});
    EXPECT_FALSE(temp.Exists("a.dat.partial"));
}

TEST_F(ResumeTest, TheNextRunAsksForTheRest) {
    // Stands in for what an earlier run left. The very first request then carries a range, and the
    // digest has to cover these 600 bytes as well as the 400 that arrive.
    temp.Write("a.dat.partial", kContent.substr(0, 600));
    server.Answer("/listen/Calvenor/a.dat", Partial(600, kContent.substr(600)));
    EXPECT_EQ(Fetch(true), Fetched);
    EXPECT_EQ(Ranges(), Events{"bytes=600-"});
    EXPECT_TRUE(temp.Read("a.dat") == kContent);
    EXPECT_FALSE(temp.Exists("a.dat.partial"));
}

// Without resume (the setting 0), and for an entry without a digest, no Range is ever sent: a
// body left by an earlier run is written over from zero, and a cut one is removed at once.
TEST_F(ResumeTest, NoRangeWithoutResumeOrWithoutADigest) {
    for (const bool resume : {false, true}) {
        // Each round lacks one of the two conditions for resuming: first resume is off with a
        // digest given, then resume is on without one.
        const bool withDigest = !resume;
        SCOPED_TRACE(resume ? "without a digest" : "without resume");
        ui.events.clear();
        temp.Write("a.dat.partial", kContent.substr(0, 600));
        // The first Fetch of the round takes the cut reply and the second the whole one. Two
        // rounds of two make the four requests without a range checked at the end.
        server.AnswerInTurn("/listen/Calvenor/a.dat", {Cut(0, 400), Whole()});
        EXPECT_EQ(Fetch(resume, withDigest), ServerGone);
        EXPECT_FALSE(temp.Exists("a.dat.partial"));
        EXPECT_EQ(Fetch(resume, withDigest), Fetched);
        EXPECT_TRUE(temp.Read("a.dat") == kContent);
    }
    EXPECT_EQ(Ranges(), (Events{"", "", "", ""}));
}

TEST_F(ResumeTest, AStopKeepsTheBodyForTheNextRun) {
    // The pause keeps the connection open after 400 bytes, so that the stop, and not a cut, ends
    // the transfer.
    server.Answer("/listen/Calvenor/a.dat", Cut(0, 400).Pause(10000));
    ui.stopWhen = [this](const RecordingUi&) {
        // Existence is tested first because file_size throws for a file that is not there. Waiting
        // for exactly 400 bytes makes sure that all that was sent is stored before the stop.
        return temp.Exists("a.dat.partial") &&
               std::filesystem::file_size(temp.path() / "a.dat.partial") == 400;
    };
    // A stop leaves as an exception and not as an outcome, and the partial body has to survive
    // that way out.
    EXPECT_THROW(Fetch(true), updater::UpdateStopped);
    EXPECT_TRUE(temp.Read("a.dat.partial") == kContent.substr(0, 400));
    EXPECT_EQ(temp.Read("a.dat"), "good old copy");
}

}  // namespace
