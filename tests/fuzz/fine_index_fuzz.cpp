// Fuzzes the fine index reader with what a server may send as a fine index. Properties: it never
// crashes or reads past the bytes; an accepted index has a valid rule, its refined chunks are in
// ascending order below its chunk count, each has fine chunks of 1 to the rule's maximum bytes
// tiling it from 0, every one but its last of at least the minimum, and all of them together hold
// no more than the file; it has one byte form; and the verdict takes it only for a chunk index
// it refines, of the launcher's fine rule.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "updater/contract/chunks/fine_index.h"

namespace chunks = updater::chunks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::optional<chunks::FineIndex> index = chunks::ParseFineIndex(bytes);
    if (!index) return 0;
    const chunks::CutRule& rule = index->rule;
    Check(rule.minimum > 0 && rule.minimum <= rule.average && rule.average <= rule.maximum,
          "the rule is valid");
    std::uint64_t covered = 0;
    for (std::size_t i = 0; i < index->refined.size(); ++i) {
        const chunks::RefinedChunk& refined = index->refined[i];
        Check(refined.chunk < index->chunkCount, "a refined chunk is in the chunk index");
        Check(i == 0 || refined.chunk > index->refined[i - 1].chunk,
              "refined chunks in ascending order");
        Check(!refined.pieces.empty(), "a refined chunk has fine chunks");
        std::uint64_t offset = 0;
        for (std::size_t j = 0; j < refined.pieces.size(); ++j) {
            const chunks::Chunk& piece = refined.pieces[j];
            Check(piece.offset == offset, "each fine chunk starts where the one before ended");
            Check(piece.length >= 1 && piece.length <= rule.maximum,
                  "each fine chunk holds 1 to the rule's maximum bytes");
            Check(j + 1 == refined.pieces.size() || piece.length >= rule.minimum,
                  "each fine chunk but the last holds at least the rule's minimum");
            offset += piece.length;
        }
        covered += offset;
        Check(covered <= index->fileSize, "the refined chunks fit in the file");
    }
    Check(chunks::FineIndexBytes(*index) == bytes, "one byte form");

    // A chunk index it may refine: each refined chunk of its length, the last chunk (when not
    // refined) the rest of the file, any other empty; only built when that stays small.
    if (index->chunkCount > 4096 || index->fileSize >= (std::uint64_t{1} << 32)) return 0;
    chunks::ChunkIndex coarse{chunks::kCutRule, index->fileSize, {}};
    std::size_t next = 0;
    std::uint64_t offset = 0;
    for (std::uint64_t i = 0; i < index->chunkCount; ++i) {
        std::uint64_t length = 0;
        if (next < index->refined.size() && index->refined[next].chunk == i) {
            const chunks::Chunk& last = index->refined[next++].pieces.back();
            length = last.offset + last.length;
        } else if (i + 1 == index->chunkCount) {
            length = index->fileSize - offset;
        }
        coarse.chunks.push_back({offset, static_cast<std::uint32_t>(length), {}});
        offset += length;
    }
    const chunks::FineCheck judged = chunks::JudgeFineIndex(bytes, coarse);
    if (offset == index->fileSize) {
        // The chunks above add up to the file: the fine index refines them.
        Check((judged.verdict == chunks::FineVerdict::Usable) == (rule == chunks::kFineCutRule),
              "the verdict takes a refinement of its chunk index when it is of the fine rule");
    }
    if (judged.verdict == chunks::FineVerdict::Usable) {
        for (const chunks::RefinedChunk& refined : judged.index->refined) {
            const chunks::Chunk& last = refined.pieces.back();
            Check(last.offset + last.length == coarse.chunks[refined.chunk].length,
                  "a usable index's refined chunks have their chunks' lengths");
        }
    }
    coarse.fileSize += 1;
    Check(chunks::JudgeFineIndex(bytes, coarse).verdict != chunks::FineVerdict::Usable,
          "the verdict refuses an index of a file of another size");
    return 0;
}
