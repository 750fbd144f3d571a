#include "updater/fetch/fine_match.h"

#include <algorithm>

#include "updater/contract/chunks/cutter.h"

namespace updater::chunks {
namespace {

// A fine chunk of a lacking chunk, by its place in the new file, and whether a copy fills it.
struct Wanted {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    bool found = false;
    const platform::Sha256::Digest* digest = nullptr;
};

// Adds the bytes [from, to) to what is fetched, merged with the range before when they touch.
void Fetch(std::vector<ByteRange>& fetch, std::uint64_t from, std::uint64_t to) {
    if (from >= to) return;
    if (!fetch.empty() && fetch.back().offset + fetch.back().length == from) {
        fetch.back().length += to - from;
    } else {
        fetch.push_back({from, to - from});
    }
}

}  // namespace

FineMatch MatchFine(const ChunkIndex& index, const std::vector<bool>& lacking,
                    const FineIndex& fine, const std::vector<ByteRange>& regions,
                    const ReadInstalled& read) {
    // The fine chunks of the lacking chunks, in the order of their digests.
    std::vector<Wanted> wanted;
    for (const RefinedChunk& refined : fine.refined) {
        if (!lacking[refined.chunk]) continue;
        const std::uint64_t start = index.chunks[refined.chunk].offset;
        for (const Chunk& piece : refined.pieces) {
            wanted.push_back({start + piece.offset, piece.length, false, &piece.digest});
        }
    }
    const auto digestLess = [](const Wanted& a, const Wanted& b) { return *a.digest < *b.digest; };
    std::sort(wanted.begin(), wanted.end(), digestLess);

    // Each fine chunk of the installed regions fills every wanted one of its digest and length
    // that no copy fills yet: at most one copy for each wanted fine chunk.
    FineMatch match;
    std::vector<char> block(64 * 1024);
    for (const ByteRange& region : regions) {
        Cutter cutter(fine.rule, [&](const Chunk& piece) {
            Wanted key{0, 0, false, &piece.digest};
            auto it = std::lower_bound(wanted.begin(), wanted.end(), key, digestLess);
            for (; it != wanted.end() && *it->digest == piece.digest; ++it) {
                if (!it->found && it->length == piece.length) {
                    it->found = true;
                    match.copies.push_back(
                        FineCopy{it->offset, region.offset + piece.offset, piece.length});
                }
            }
        });
        for (std::uint64_t at = 0; at < region.length;) {
            const std::size_t size =
                static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), region.length - at));
            const std::size_t got = read(region.offset + at, block.data(), size);
            if (got == 0) break;
            cutter.Add(block.data(), got);
            at += got;
        }
        cutter.Finish();
    }

    // What no copy fills of the lacking chunks is fetched.
    std::sort(match.copies.begin(), match.copies.end(),
              [](const FineCopy& a, const FineCopy& b) { return a.newOffset < b.newOffset; });
    auto next = match.copies.begin();
    for (std::size_t i = 0; i < index.chunks.size(); ++i) {
        if (!lacking[i]) continue;
        const Chunk& chunk = index.chunks[i];
        std::uint64_t at = chunk.offset;
        const std::uint64_t end = chunk.offset + chunk.length;
        for (; next != match.copies.end() && next->newOffset < end; ++next) {
            Fetch(match.fetch, at, next->newOffset);
            at = next->newOffset + next->length;
        }
        Fetch(match.fetch, at, end);
    }
    return match;
}

}  // namespace updater::chunks
