#include "publish/release_record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using publish::RecordedRelease;
using std::chrono::hours;
using updater::SystemTime;

const std::string kA(64, 'a');
const std::string kB(64, 'b');

TEST(ReleaseRecordTest, LinesReadBackAsWrittenAndNothingElseReads) {
    const SystemTime published = *updater::ParseExpiry("2027-01-04T20:38:45Z");
    const std::string timed = "2027-01-04T20:38:45Z " + kA + " " + kB;
    const std::optional<RecordedRelease> read = publish::ParseRecordLine(timed);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->published, published);
    EXPECT_EQ(read->digests, (std::vector<std::string>{kA, kB}));
    EXPECT_EQ(publish::RecordLine(*read), timed);
    // A line without its time.
    const std::optional<RecordedRelease> untimed = publish::ParseRecordLine(kA + " " + kB);
    ASSERT_TRUE(untimed);
    EXPECT_FALSE(untimed->published);
    EXPECT_EQ(untimed->digests, read->digests);
    EXPECT_EQ(publish::RecordLine(*untimed), kA + " " + kB);
    for (const std::string& bad :
         {std::string(), std::string("2027-01-04T20:38:45Z"), "2027-01-04T20:38:45Z  " + kA,
          "2027-01-04T20:38:45Z " + kA + " ", "2027-02-30T00:00:00Z " + kA,
          kA + " 2027-01-04T20:38:45Z", kA.substr(1), std::string(64, 'A'), kA + "  " + kB,
          " " + kA, "x " + kA}) {
        EXPECT_FALSE(publish::ParseRecordLine(bad)) << bad;
    }
}

// Releases 1 to 4 published at the hours given (none: not recorded), kept at hour `now` with
// `keep` releases: the first release kept. A release is replaced when the next one is published.
TEST(ReleaseRecordTest, KeepsTheLastReleasesAndEveryOneReplacedWithinTheWindow) {
    const int week = static_cast<int>(publish::kReplacedReleaseKept.count());
    struct Case {
        std::vector<std::optional<int>> published;
        std::size_t keep;
        int now;
        std::size_t firstKept;
    };
    for (const Case& c : {
             // Published in quick succession: all four are kept, even with one to keep.
             Case{{0, 1, 2, 3}, 1, 4, 0},
             // Release 1 was replaced a week ago to the hour, release 2 an hour less.
             Case{{0, 1, 2, 3}, 1, 1 + week, 1},
             Case{{0, 1, 2, 3}, 1, 3 + week, 3},
             Case{{0, 1, 2, 3}, 2, 3 + week, 2},
             Case{{0, 1, 2, 3}, 9, 100 * week, 0},
             // Release 1's replacement is not recorded; the next time recorded bounds it.
             Case{{0, std::nullopt, 2, 3}, 1, 1 + week, 0},
             Case{{0, std::nullopt, 2, 3}, 1, 2 + week, 2},
             // No time recorded after release 2: it may have been replaced a moment ago.
             Case{{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, 1, 100 * week, 0},
             Case{{std::nullopt, std::nullopt, 2, std::nullopt}, 1, 100 * week, 2},
             // A clock set back: a replacement in the future keeps the release.
             Case{{0, 50, 2, 3}, 1, 10 + week, 0},
         }) {
        std::vector<RecordedRelease> record;
        for (std::size_t i = 0; i < c.published.size(); ++i) {
            std::optional<SystemTime> at;
            if (c.published[i]) at = SystemTime(hours(*c.published[i]));
            record.push_back({at, {std::string(64, static_cast<char>('a' + i))}});
        }
        const std::vector<RecordedRelease> kept =
            publish::KeptReleases(record, c.keep, SystemTime(hours(c.now)));
        ASSERT_EQ(kept.size(), record.size() - c.firstKept) << c.now << " keep " << c.keep;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            EXPECT_EQ(kept[i].digests, record[c.firstKept + i].digests);
        }
    }
    EXPECT_TRUE(publish::KeptReleases({}, 1, SystemTime(hours(0))).empty());
}

}  // namespace
