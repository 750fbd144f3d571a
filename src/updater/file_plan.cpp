#include "updater/file_plan.h"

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

void InstalledChunks::Offer(const chunks::Chunk& installed) {
    const std::vector<chunks::Chunk>& all = index_.chunks;
    auto it = std::lower_bound(wanted_.begin(), wanted_.end(), installed.digest,
                               [&](std::uint32_t i, const platform::Sha256::Digest& digest) {
                                   return all[i].digest < digest;
                               });
    for (; it != wanted_.end() && all[*it].digest == installed.digest; ++it) {
        if (at_[*it] == kNotInstalled && all[*it].length == installed.length) {
            at_[*it] = installed.offset;
        }
    }
}

std::vector<std::uint64_t> InstalledChunks::Take() {
    wanted_.clear();
    wanted_.shrink_to_fit();
    return std::move(at_);
}

}  // namespace updater
