// A file's chunk index: the chunks the file is cut into (chunks/cutter.h), each with its length
// and SHA-256, and the rule it was cut by. calvenor-publish writes one for every large file of a
// release, at a path on the server named by the file's digest (server_layout.h), and the launcher
// reads it to build a changed file from the chunks its installed copy still holds. The index is
// outside input to the launcher: ParseChunkIndex takes nothing it cannot hold to.
//
// Its bytes (all numbers little-endian):
//
//   8 bytes    "CHUNKS1\n"
//   3 x u32    the cut rule: minimum, average and maximum chunk length
//   u64        the file's size in bytes
//   u64        the number of chunks
//   per chunk  u32 length, then its 32-byte SHA-256
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/digest.h"

namespace updater::chunks {

// Where chunks may end: never before `minimum` bytes, at the latest after `maximum`, and on
// average after about `average`.
struct CutRule {
    std::uint32_t minimum = 0;
    std::uint32_t average = 0;
    std::uint32_t maximum = 0;

    bool operator==(const CutRule& other) const {
        return minimum == other.minimum && average == other.average && maximum == other.maximum;
    }
};

// The rule calvenor-publish cuts by (the launcher cuts an installed copy by the rule of the
// index it builds against).
extern const CutRule kCutRule;

// Files of at least this many bytes get a chunk index: a smaller one is fetched whole at the
// cost of about one round trip more than its chunks would take.
inline constexpr std::uint64_t kSmallestIndexedFile = 1024 * 1024;

struct Chunk {
    // Where it starts in the file.
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    platform::Sha256::Digest digest{};
};

struct ChunkIndex {
    CutRule rule;
    std::uint64_t fileSize = 0;
    // In file order, each starting where the one before ended; together they cover the file.
    std::vector<Chunk> chunks;
};

// The index's bytes, as above.
std::string ChunkIndexBytes(const ChunkIndex& index);

// The index those bytes hold; none for anything that is not exactly such an index cut by its own
// rule: a wrong header, a rule that is not 0 < minimum <= average <= maximum, a chunk of length
// 0 or above the rule's maximum, a chunk but the last below the rule's minimum, lengths that do
// not add up to the file's size, bytes missing or left over. An index taken thus has at most
// fileSize / minimum + 1 chunks: its cost is bounded by the size of its file.
std::optional<ChunkIndex> ParseChunkIndex(std::string_view bytes);

// What the launcher makes of bytes served as the chunk index of a file.
enum class IndexVerdict {
    // It builds the file by it.
    Usable,
    // They are not the bytes the manifest names (their size and SHA-256).
    NotTheNamedBytes,
    // They are not exactly an index cut by its own rule (ParseChunkIndex).
    NotAnIndex,
    // An index cut by another rule than kCutRule: cutting an installed copy by a rule of a few
    // bytes would make a chunk of every few bytes.
    OtherRule,
    // An index of a file of another size.
    OtherSize,
};

struct IndexCheck {
    IndexVerdict verdict = IndexVerdict::NotAnIndex;
    // The index, when Usable.
    std::optional<ChunkIndex> index;
};

// Whether `bytes` are those the manifest names by their SHA-256 (lowercase hexadecimal) and size;
// what it does not name is not checked.
bool AreTheNamedBytes(std::string_view bytes, const std::optional<std::string>& sha256,
                      std::optional<std::uint64_t> size);

// The one verdict on `bytes` as the chunk index of a file of `fileSize` bytes, for the launcher,
// for the publisher keeping an index already on the server and for its check of a release. With
// `sha256` (lowercase hexadecimal) and `size`, as the manifest names the index, the bytes must
// be exactly those.
IndexCheck JudgeChunkIndex(std::string_view bytes, std::uint64_t fileSize,
                           const std::optional<std::string>& sha256 = std::nullopt,
                           std::optional<std::uint64_t> size = std::nullopt);

}  // namespace updater::chunks
