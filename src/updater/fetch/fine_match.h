// Which bytes of the chunks a launcher lacks it can still copy from its installed copy: the
// installed copy's chunks that the new file does not hold are cut by the fine rule, and each fine
// chunk that the fine index (fine_index.h) names for a lacking chunk is copied to its place. No
// network and no files: the installed copy is read through a callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "updater/contract/chunks/chunk_index.h"
#include "updater/contract/chunks/fine_index.h"

namespace updater::chunks {

struct ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// `length` bytes from `installedOffset` of the installed copy go to `newOffset` of the new file.
struct FineCopy {
    std::uint64_t newOffset = 0;
    std::uint64_t installedOffset = 0;
    std::uint32_t length = 0;
};

struct FineMatch {
    // In ascending order of newOffset, none overlapping.
    std::vector<FineCopy> copies;
    // The bytes of the lacking chunks that no copy fills, in ascending order, adjacent ones
    // merged (across chunks too): what is left to fetch.
    std::vector<ByteRange> fetch;
};

// Reads up to `size` bytes of the installed copy from `offset` into `buffer`; fewer only at its
// end.
using ReadInstalled =
    std::function<std::size_t(std::uint64_t offset, char* buffer, std::size_t size)>;

// `index`: the new file's chunk index; `lacking`: a flag for each of its chunks, set for those
// the installed copy does not hold; `fine`: a fine index refining `index`, as JudgeFineIndex
// takes it; `regions`: the installed copy's bytes that hold none of the new file's chunks (its
// chunks that are not in `index`), each cut by fine.rule from its first byte. A lacking chunk
// that `fine` does not refine is fetched whole.
FineMatch MatchFine(const ChunkIndex& index, const std::vector<bool>& lacking,
                    const FineIndex& fine, const std::vector<ByteRange>& regions,
                    const ReadInstalled& read);

}  // namespace updater::chunks
