/*
 * Reads and writes one line of the record per release, and picks the tail of the record whose
 * content stays on the server. The kept releases are always a contiguous run up to the newest, so
 * KeptReleases only has to find the index of the oldest one.
 */
#include "publish/release_record.h"

#include <algorithm>
#include <cstddef>

namespace publish {
namespace {

constexpr std::size_t kDigestLength = 64;

bool IsDigest(std::string_view text) {
    if (text.size() != kDigestLength) return false;
    for (const char c : text) {
        if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) return false;
    }
    return true;
}

}  // namespace

std::optional<RecordedRelease> ParseRecordLine(std::string_view line) {
    RecordedRelease release;
    bool first = true;
    for (std::size_t start = 0;; first = false) {
        const std::size_t space = line.find(' ', start);
        const std::string_view word =
            line.substr(start, space == std::string_view::npos ? space : space - start);
        // An empty word, from a doubled, leading or trailing space, is never a digest, so it
        // cannot slip through as one.
        if (IsDigest(word)) {
            release.digests.emplace_back(word);
        } else if (first) {
            release.published = updater::ParseExpiry(word);
            if (!release.published) return std::nullopt;
        } else {
            return std::nullopt;
        }
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    if (release.digests.empty()) return std::nullopt;
    return release;
}

std::string RecordLine(const RecordedRelease& release) {
    std::string line = release.published ? updater::ExpiryText(*release.published) : "";
    for (const std::string& digest : release.digests) line += (line.empty() ? "" : " ") + digest;
    return line;
}

std::vector<RecordedRelease> KeptReleases(const std::vector<RecordedRelease>& record,
                                          std::size_t keep, updater::SystemTime now) {
    std::size_t oldest = record.size() > keep ? record.size() - keep : 0;
    // Walking back from the newest, `replaced` is the time of the nearest later release whose
    // time is recorded.
    std::optional<updater::SystemTime> replaced;
    for (std::size_t i = record.size(); i-- > 0;) {
        // With keep 1, releases of days 0, 5 and 12 and now at day 15, oldest starts at 2. The
        // release of day 5 was replaced 3 days ago and moves it to 1; that of day 0 was replaced
        // 10 days ago and is dropped.
        if (!replaced || now - *replaced < kReplacedReleaseKept) oldest = std::min(oldest, i);
        if (record[i].published) replaced = record[i].published;
    }
    return {record.begin() + static_cast<std::ptrdiff_t>(oldest), record.end()};
}

}  // namespace publish
