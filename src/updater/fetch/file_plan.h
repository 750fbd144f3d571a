// How a stale file is to be had, decided without the network: a list of byte ranges of the new
// file in file order, each with the place its bytes come from. Fetching a whole file, going on
// from a kept body and patching from an installed copy are all such plans; a fallback is a new
// plan made from what is complete and checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "updater/contract/chunks/chunk_index.h"
#include "updater/fetch/fine_match.h"

namespace updater {

// Where the bytes of a range come from.
enum class Source {
    // The file + kPartialSuffix a transfer kept: they are there already.
    Partial,
    // The installed copy, from PlannedRange::from on: they are copied.
    Installed,
    // The update server: they are asked for.
    Server,
};

// The length of a range of the server that runs to the end of a file whose size is not known.
inline constexpr std::uint64_t kToTheEnd = std::numeric_limits<std::uint64_t>::max();

// One range of the new file. Small, as a patch may hold one for each chunk of its index.
struct PlannedRange {
    Source source = Source::Server;
    std::uint64_t offset = 0;
    // Its length, or kToTheEnd.
    std::uint64_t length = 0;
    // Installed: where the installed copy holds the range's bytes.
    std::uint64_t from = 0;
};

inline bool operator==(const PlannedRange& a, const PlannedRange& b) {
    return a.source == b.source && a.offset == b.offset && a.length == b.length && a.from == b.from;
}

using FilePlan = std::vector<PlannedRange>;

// A file fetched as one body of `size` bytes (none: not known), of which the first `kept` bytes
// are kept in the partial file: the kept prefix, and the rest from the server as one request
// ("Range: bytes=kept-"). Nothing kept, or kept bytes that reach the size (they leave no rest to
// ask for, so they cannot be the file's prefix and are dropped): the whole file from the server.
// The last range is always the server's, for an empty file too.
FilePlan PlanBody(std::optional<std::uint64_t> size, std::uint64_t kept);

// The place of a chunk of the new index that the installed copy does not hold.
inline constexpr std::uint64_t kNotInstalled = std::numeric_limits<std::uint64_t>::max();

// A file built by the new chunk index `index`: each chunk that the partial file holds at its
// place, checked (`kept`, one flag a chunk), stays; else each that the installed copy holds
// (`installedAt`, where it starts in the copy; kNotInstalled, or no entries at all, for none) is
// copied; the rest comes from the server. Adjacent chunks of one source are one range: adjacent
// chunks held one after the other in the installed copy are one copy, adjacent missing chunks
// one piece ("Range: bytes=first-last"). Each range starts and ends at a chunk's bounds.
FilePlan PlanChunks(const chunks::ChunkIndex& index, const std::vector<bool>& kept,
                    const std::vector<std::uint64_t>& installedAt);

// `plan` (PlanChunks) with its server's ranges refined by a fine match of the chunks they hold
// (chunks::MatchFine): each fine chunk that the installed copy holds is copied from it, adjacent
// ones held one after the other as one copy, and only the bytes the match leaves are the
// server's. These ranges may start and end inside a chunk.
FilePlan RefinePlan(const FilePlan& plan, const chunks::FineMatch& match);

// What is still to be fetched of a file built by `index`, for a cut's pieces to be asked for
// again: the bytes of each chunk not done (`done`, one flag a chunk) that no range of the
// installed copy in `copies` (in file order: those copied and those still to be copied) places,
// adjacent bytes as one range of the server.
FilePlan PlanRest(const chunks::ChunkIndex& index, const std::vector<bool>& done,
                  const FilePlan& copies);

// The bytes from the first byte of the file that `done` (one flag a chunk of `index`) holds
// complete: the offset of the first chunk not done, or the whole file.
std::uint64_t CompletePrefix(const chunks::ChunkIndex& index, const std::vector<bool>& done);

// Finds where the installed copy holds the chunks of a new index: offered the installed copy's
// chunks in any order (from its release's index, or as the copy is cut), it notes for each
// chunk of the new index not kept the first installed chunk of the same digest and length.
class InstalledChunks {
  public:
    InstalledChunks(const chunks::ChunkIndex& index, const std::vector<bool>& kept);

    // Whether a chunk of the new index not kept has the digest of `installed`.
    bool Offer(const chunks::Chunk& installed);
    // Where each chunk of the new index starts in the installed copy, or kNotInstalled.
    std::vector<std::uint64_t> Take();

  private:
    const chunks::ChunkIndex& index_;
    // The chunks of the new index not kept, by digest.
    std::vector<std::uint32_t> wanted_;
    std::vector<std::uint64_t> at_;
};

}  // namespace updater
