// A file's fine index: for the chunks of its chunk index (chunk_index.h) that the release before
// did not have, those chunks cut again by a much finer rule, each fine chunk with its length and
// SHA-256. A launcher that lacks such a chunk finds most of its bytes in the installed copy's own
// changed chunks, cut by the same fine rule (fetch/fine_match.h), and fetches only the fine chunks
// around an edit instead of the whole chunk. calvenor-publish writes one beside the chunk index
// of a large file that changed since the release before; it is outside input to the launcher,
// read strictly and judged in one place (JudgeFineIndex).
//
// Its bytes (all numbers little-endian):
//
//   8 bytes    "CHUNKF1\n"
//   3 x u32    the fine cut rule: minimum, average and maximum length
//   u64        the file's size in bytes
//   u64        the number of chunks of the chunk index it refines
//   u64        the number of refined chunks
//   per refined chunk, in ascending order of its number:
//     u64      its number in the chunk index
//     u32      the number of its fine chunks
//     per fine chunk  u32 length, then its 32-byte SHA-256
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/contract/chunks/chunk_index.h"

namespace updater::chunks {

// The rule changed chunks are cut again by (fine_index.cpp tells the measurements it was chosen
// by): an edit then costs a few fine chunks instead of a whole chunk of kCutRule.
extern const CutRule kFineCutRule;

// calvenor-publish writes a fine index only when it holds at most this part of its file's size
// (3.9 per mille): a file changed nearly everywhere gains nothing from one.
inline constexpr std::uint64_t kFineIndexFileShare = 256;

// One chunk of the chunk index cut by the fine rule: its fine chunks, in order, their offsets
// counted from the chunk's first byte.
struct RefinedChunk {
    std::uint64_t chunk = 0;
    std::vector<Chunk> pieces;
};

struct FineIndex {
    CutRule rule;
    std::uint64_t fileSize = 0;
    std::uint64_t chunkCount = 0;
    // In ascending order of `chunk`, none twice.
    std::vector<RefinedChunk> refined;
};

// The index's bytes, as above.
std::string FineIndexBytes(const FineIndex& index);

// The fine index those bytes hold; none for anything that is not exactly such an index: a wrong
// header, a rule that is not 0 < minimum <= average <= maximum, chunk numbers not ascending or
// not below the chunk count, a refined chunk without fine chunks, a fine chunk of length 0 or
// above the rule's maximum, one but the last of its chunk below the rule's minimum, fine chunks
// adding up to more than the file, bytes missing or left over. Nothing is allocated for a count
// before the bytes are there to fill it.
std::optional<FineIndex> ParseFineIndex(std::string_view bytes);

// What the launcher makes of bytes served as the fine index of a file.
enum class FineVerdict {
    Usable,
    // They are not the bytes the manifest names (their size and SHA-256).
    NotTheNamedBytes,
    // They are not exactly a fine index (ParseFineIndex).
    NotAnIndex,
    // Cut by another rule than kFineCutRule.
    OtherRule,
    // Not a refinement of this chunk index: another file size or chunk count, or a refined
    // chunk whose fine chunks do not add up to its length.
    OtherIndex,
};

struct FineCheck {
    FineVerdict verdict = FineVerdict::NotAnIndex;
    // The index, when Usable.
    std::optional<FineIndex> index;
};

// The one verdict on `bytes` as the fine index refining `index`, for the launcher and for the
// publisher's check of a release. With `sha256` (lowercase hexadecimal) and `size`, as the
// manifest names it, the bytes must be exactly those.
FineCheck JudgeFineIndex(std::string_view bytes, const ChunkIndex& index,
                         const std::optional<std::string>& sha256 = std::nullopt,
                         std::optional<std::uint64_t> size = std::nullopt);

// The fine index of a file whose chunk index is `index`, refining the chunks flagged in
// `changed` (one flag a chunk). `read` gives the file's next bytes from its first: up to `size`
// into `buffer`, 0 at its end. Throws std::runtime_error when the bytes do not end where the
// index does, platform::DigestError.
FineIndex CutFineIndex(const ChunkIndex& index, const std::vector<bool>& changed,
                       const std::function<std::size_t(char* buffer, std::size_t size)>& read);

}  // namespace updater::chunks
