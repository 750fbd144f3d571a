#include "updater/fetch/digest_frontier.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace updater {

void DigestFrontier::Take(std::uint64_t offset, const char* data, std::size_t size) {
    const std::uint64_t end = offset + size;
    if (offset > frontier_ || end <= frontier_) return;
    const std::size_t skip = static_cast<std::size_t>(frontier_ - offset);
    digest_.Update(data + skip, size - skip);
    frontier_ = end;
    // The runs the frontier has passed are gone; one it stopped inside stays from the frontier on.
    while (!placed_.empty() && placed_.begin()->first < frontier_) {
        const std::uint64_t runEnd = placed_.begin()->second;
        placed_.erase(placed_.begin());
        if (runEnd > frontier_) {
            placed_.emplace(frontier_, runEnd);
            break;
        }
    }
}

void DigestFrontier::Placed(std::uint64_t first, std::uint64_t end) {
    first = std::max(first, frontier_);
    if (first >= end) return;
    // The runs this one touches are joined with it.
    auto at = placed_.upper_bound(first);
    if (at != placed_.begin() && std::prev(at)->second >= first) --at;
    while (at != placed_.end() && at->first <= end) {
        first = std::min(first, at->first);
        end = std::max(end, at->second);
        at = placed_.erase(at);
    }
    placed_.emplace(first, end);
}

std::uint64_t DigestFrontier::Behind() const {
    if (placed_.empty() || placed_.begin()->first > frontier_) return frontier_;
    return placed_.begin()->second;
}

void DigestFrontier::Unplaced(std::uint64_t first, std::uint64_t end) {
    if (first < frontier_) {
        const std::uint64_t placedBefore = frontier_;
        digest_ = platform::Sha256();
        frontier_ = 0;
        Placed(0, placedBefore);
    }
    // The runs are cut around [first, end).
    std::map<std::uint64_t, std::uint64_t> kept;
    for (const auto& [runFirst, runEnd] : placed_) {
        if (runFirst < first) kept.emplace(runFirst, std::min(runEnd, first));
        if (runEnd > end) kept.emplace(std::max(runFirst, end), runEnd);
    }
    placed_ = std::move(kept);
}

void DigestFrontier::Restart() {
    digest_ = platform::Sha256();
    frontier_ = 0;
    placed_.clear();
}

}  // namespace updater
