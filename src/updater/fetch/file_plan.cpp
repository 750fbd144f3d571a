#include "updater/fetch/file_plan.h"

#include <algorithm>

namespace updater {

FilePlan PlanBody(std::optional<std::uint64_t> size, std::uint64_t kept) {
    if (size && kept >= *size) kept = 0;
    FilePlan plan;
    if (kept > 0) plan.push_back({Source::Partial, 0, kept});
    // Even an empty file is asked for: the server's reply decides.
    plan.push_back({Source::Server, kept, size ? *size - kept : kToTheEnd});
    return plan;
}

FilePlan PlanChunks(const chunks::ChunkIndex& index, const std::vector<bool>& kept,
                    const std::vector<std::uint64_t>& installedAt) {
    const std::vector<chunks::Chunk>& all = index.chunks;
    const auto sourceOf = [&](std::size_t chunk) {
        if (chunk < kept.size() && kept[chunk]) return Source::Partial;
        if (chunk < installedAt.size() && installedAt[chunk] != kNotInstalled) {
            return Source::Installed;
        }
        return Source::Server;
    };
    FilePlan plan;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Source source = sourceOf(i);
        const std::uint64_t from = source == Source::Installed ? installedAt[i] : 0;
        if (!plan.empty()) {
            PlannedRange& last = plan.back();
            const bool continues = last.source == source &&
                                   (source != Source::Installed || last.from + last.length == from);
            if (continues) {
                last.length += all[i].length;
                continue;
            }
        }
        plan.push_back({source, all[i].offset, all[i].length, from});
    }
    return plan;
}

FilePlan RefinePlan(const FilePlan& plan, const chunks::FineMatch& match) {
    FilePlan refined;
    for (const PlannedRange& range : plan) {
        if (range.source != Source::Server) refined.push_back(range);
    }
    for (const chunks::FineCopy& copy : match.copies) {
        refined.push_back({Source::Installed, copy.newOffset, copy.length, copy.installedOffset});
    }
    for (const chunks::ByteRange& range : match.fetch) {
        refined.push_back({Source::Server, range.offset, range.length, 0});
    }
    std::sort(refined.begin(), refined.end(),
              [](const PlannedRange& a, const PlannedRange& b) { return a.offset < b.offset; });
    // Copies that continue each other in both files are one.
    std::size_t kept = 0;
    for (const PlannedRange& range : refined) {
        if (kept > 0) {
            PlannedRange& last = refined[kept - 1];
            if (last.source == Source::Installed && range.source == Source::Installed &&
                last.offset + last.length == range.offset &&
                last.from + last.length == range.from) {
                last.length += range.length;
                continue;
            }
        }
        refined[kept++] = range;
    }
    refined.resize(kept);
    return refined;
}

FilePlan PlanRest(const chunks::ChunkIndex& index, const std::vector<bool>& done,
                  const FilePlan& copies) {
    FilePlan rest;
    const auto fetch = [&](std::uint64_t first, std::uint64_t end) {
        if (first >= end) return;
        if (!rest.empty() && rest.back().offset + rest.back().length == first) {
            rest.back().length += end - first;
        } else {
            rest.push_back({Source::Server, first, end - first, 0});
        }
    };
    auto copy = copies.begin();
    for (std::size_t i = 0; i < index.chunks.size(); ++i) {
        if (done[i]) continue;
        const chunks::Chunk& chunk = index.chunks[i];
        std::uint64_t at = chunk.offset;
        const std::uint64_t end = chunk.offset + chunk.length;
        while (copy != copies.end() && copy->offset + copy->length <= at) ++copy;
        for (auto c = copy; c != copies.end() && c->offset < end; ++c) {
            if (c->source != Source::Installed) continue;
            fetch(at, c->offset);
            at = std::max(at, c->offset + c->length);
        }
        fetch(at, end);
    }
    return rest;
}

std::uint64_t CompletePrefix(const chunks::ChunkIndex& index, const std::vector<bool>& done) {
    for (std::size_t i = 0; i < index.chunks.size(); ++i) {
        if (i >= done.size() || !done[i]) return index.chunks[i].offset;
    }
    return index.fileSize;
}

InstalledChunks::InstalledChunks(const chunks::ChunkIndex& index, const std::vector<bool>& kept)
    : index_(index), at_(index.chunks.size(), kNotInstalled) {
    for (std::size_t i = 0; i < index.chunks.size(); ++i) {
        if (i >= kept.size() || !kept[i]) wanted_.push_back(static_cast<std::uint32_t>(i));
    }
    std::sort(wanted_.begin(), wanted_.end(), [&](std::uint32_t a, std::uint32_t b) {
        return index.chunks[a].digest < index.chunks[b].digest;
    });
}

bool InstalledChunks::Offer(const chunks::Chunk& installed) {
    const std::vector<chunks::Chunk>& all = index_.chunks;
    auto it = std::lower_bound(wanted_.begin(), wanted_.end(), installed.digest,
                               [&](std::uint32_t i, const platform::Sha256::Digest& digest) {
                                   return all[i].digest < digest;
                               });
    const bool wanted = it != wanted_.end() && all[*it].digest == installed.digest;
    for (; it != wanted_.end() && all[*it].digest == installed.digest; ++it) {
        if (at_[*it] == kNotInstalled && all[*it].length == installed.length) {
            at_[*it] = installed.offset;
        }
    }
    return wanted;
}

std::vector<std::uint64_t> InstalledChunks::Take() {
    wanted_.clear();
    wanted_.shrink_to_fit();
    return std::move(at_);
}

}  // namespace updater
