#include "updater/progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "recording_ui.h"
#include "updater/http/counting_sink.h"

namespace {

using updater::ProgressState;
using Shown = std::vector<std::pair<ProgressState, std::uint32_t>>;
constexpr auto Normal = ProgressState::Normal;
constexpr auto Paused = ProgressState::Paused;
constexpr auto Error = ProgressState::Error;

updater::http::ReplyHead Head(int status, std::optional<std::string> length) {
    updater::http::ReplyHead head;
    head.status = status;
    if (length) head.headers.emplace_back("Content-Length", *length);
    return head;
}

class ProgressTest : public ::testing::Test {
  protected:
    // The walk over entries 0, 1, ... with these sizes from the manifest.
    void Begin(const std::vector<std::optional<std::uint64_t>>& sizes) {
        for (std::size_t entry = 0; entry < sizes.size(); ++entry)
            progress.Plan(entry, sizes[entry]);
        progress.Begin();
    }
    std::uint32_t Last() const { return ui.progress.back().second; }

    RecordingUi ui;
    updater::UpdateProgress progress{ui};
};

TEST_F(ProgressTest, CountsTheManifestsSizesOverAnyContentLength) {
    Begin({100, 300});
    progress.Announce(0, Head(200, "1000"));
    progress.Received(0, 50);
    EXPECT_EQ(Last(), 1250u);
    progress.Received(0, 100);
    progress.Ended(0);
    EXPECT_EQ(Last(), 2500u);
    progress.Announce(1, Head(200, "30"));
    progress.Received(1, 150);
    EXPECT_EQ(Last(), 6250u);
    progress.Received(1, 300);
    progress.Ended(1);
    EXPECT_EQ(ui.progress.back(), std::make_pair(Normal, updater::kProgressWhole));
}

// Without sizes, each Content-Length counts once it has come; an entry not yet answered counts as
// large as the known ones are on average, and a later, larger length never moves the value back.
TEST_F(ProgressTest, WithoutSizesCountsContentLengthsAsTheyArriveAndNeverGoesBack) {
    Begin({std::nullopt, std::nullopt});
    EXPECT_EQ(ui.progress, (Shown{{Normal, 0}}));
    progress.Announce(0, Head(200, "100"));
    progress.Received(0, 50);
    EXPECT_EQ(Last(), 2500u);
    progress.Received(0, 100);
    progress.Ended(0);
    EXPECT_EQ(Last(), 5000u);
    progress.Announce(1, Head(200, "300"));  // 100 of 400 now: held at the half
    progress.Received(1, 100);
    EXPECT_EQ(Last(), 5000u);
    progress.Received(1, 150);
    EXPECT_EQ(Last(), 6250u);
    progress.Received(1, 0);  // a redirect starts the body over
    EXPECT_EQ(Last(), 6250u);
    progress.Ended(1);
    EXPECT_EQ(Last(), updater::kProgressWhole);
    for (std::size_t i = 1; i < ui.progress.size(); ++i) {
        EXPECT_GE(ui.progress[i].second, ui.progress[i - 1].second);
    }
}

TEST_F(ProgressTest, ARedirectAPartialReplyOrAChunkedBodyAnnouncesNoLength) {
    Begin({std::nullopt, std::nullopt});
    progress.Announce(0, Head(302, "5"));
    progress.Announce(0, Head(206, "5"));  // only the rest of a body that was cut
    progress.Announce(0, Head(200, std::nullopt));
    progress.Received(0, 5000);
    // No byte to fetch is known: the entries over count.
    EXPECT_EQ(ui.progress, (Shown{{Normal, 0}}));
    progress.Ended(0);
    EXPECT_EQ(Last(), 5000u);
}

TEST_F(ProgressTest, AFailedTransferCountsWholeAndTheWalksEndShowsTheWhole) {
    Begin({400, 100, 500});
    progress.Received(0, 100);
    progress.Ended(0);  // failed after 100 of its 400 bytes
    EXPECT_EQ(Last(), 4000u);
    progress.Finish();  // entries 1 and 2 turned out not stale after all
    EXPECT_EQ(ui.progress.back(), std::make_pair(Normal, updater::kProgressWhole));
}

TEST_F(ProgressTest, AFailureBoxShowsTheErrorStateUntilTheWalkGoesOn) {
    Begin({100, 100});
    progress.Received(0, 50);
    progress.ShowError("Message_Connect_Fail");
    EXPECT_EQ(ui.Boxes(), std::vector<std::string>{"Message_Connect_Fail"});
    EXPECT_EQ(ui.statesAtBoxes, std::vector<ProgressState>{Error});
    EXPECT_EQ(ui.progress.back(), std::make_pair(Error, 2500u));
    progress.Ended(0);
    EXPECT_EQ(ui.progress.back(), std::make_pair(Normal, 5000u));
}

TEST_F(ProgressTest, AStopHoldsThePausedStateFromThenOn) {
    Begin({100});
    progress.Received(0, 30);
    ui.stopWhen = [](const RecordingUi&) { return true; };
    EXPECT_TRUE(progress.StopRequested());
    EXPECT_EQ(ui.progress.back(), std::make_pair(Normal, 3000u));
    progress.Stop();
    EXPECT_EQ(ui.progress.back(), std::make_pair(Paused, 3000u));
    progress.Received(0, 60);
    progress.Finish();
    EXPECT_EQ(ui.progress.back(), std::make_pair(Paused, updater::kProgressWhole));
}

TEST_F(ProgressTest, BeforeTheWalkOnlyAFailureBoxShows) {
    progress.Received(0, 10);
    EXPECT_EQ(ui.progress, Shown{});
    progress.ShowError("Message_Connect_Fail");
    EXPECT_EQ(ui.progress, (Shown{{Error, 0}}));
}

// The count the progress gets is the body's length in its file: bytes kept from a cut transfer
// included, and from zero again when the body starts over.
TEST(CountingSinkTest, CountsTheKeptBytesAndStartsOverOnAReset) {
    struct Discard final : updater::http::BodySink {
        void Write(const char*, std::size_t) override {}
        void Reset() override {}
    } discard;
    std::vector<std::uint64_t> counts;
    updater::http::CountingSink sink(
        discard, [&counts](std::uint64_t count) { counts.push_back(count); }, 400);
    sink.Write("abc", 3);
    sink.Reset();
    sink.Write("de", 2);
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{403, 0, 2}));
}

}  // namespace
