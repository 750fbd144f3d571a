// The record of the releases published to a server, for --keep-releases: which contents each
// release names and when it was published, so that the content of a release is removed only
// once no player can still be fetching it.
//
// One line per release, oldest first: the time it was published ("YYYY-MM-DDTHH:MM:SSZ", in UTC)
// and the digests of its files and its launcher, each 64 lowercase hexadecimal digits, separated
// by single spaces. A line without its time (as releases were first recorded) is read as well.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/contract/signed_manifest.h"

namespace publish {

// How long a release's content stays after the release was replaced, whatever the count: a
// player who read its manifest just before still fetches its files, on the slowest link and
// behind a cache that serves that manifest for a while.
inline constexpr std::chrono::hours kReplacedReleaseKept{24 * 7};

struct RecordedRelease {
    std::optional<updater::SystemTime> published;  // none on a line written without it
    std::vector<std::string> digests;
};

// The release a line of the record holds; none when the line is not as written above.
std::optional<RecordedRelease> ParseRecordLine(std::string_view line);
// The line of a release, without its line end.
std::string RecordLine(const RecordedRelease& release);

// The releases of the record (oldest first) whose content is kept at `now`: the last `keep`, and
// every release replaced less than kReplacedReleaseKept before `now`, with every later one. A
// release was replaced when the next release was published; when that one's time is not
// recorded, the next recorded time stands for it (it was replaced no later), and a release with
// no recorded time after it is kept.
std::vector<RecordedRelease> KeptReleases(const std::vector<RecordedRelease>& record,
                                          std::size_t keep, updater::SystemTime now);

}  // namespace publish
