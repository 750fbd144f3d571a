// Fuzzes the chunk index reader with what a server may send as an index. Properties: it never
// crashes or reads past the bytes; an accepted index has a valid rule, its chunks tile the file
// from 0 to its size in order, each of 1 to the rule's maximum bytes and every one but the last
// of at least its minimum, so that it has at most size / minimum + 1 chunks; it has one byte
// form, so that writing it gives back exactly the bytes read; and the verdict takes it for a
// file of its size exactly when its rule is the launcher's.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "updater/contract/chunks/chunk_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::optional<updater::chunks::ChunkIndex> index =
        updater::chunks::ParseChunkIndex(bytes);
    if (!index) return 0;
    const updater::chunks::CutRule& rule = index->rule;
    Check(rule.minimum > 0 && rule.minimum <= rule.average && rule.average <= rule.maximum,
          "the rule is valid");
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < index->chunks.size(); ++i) {
        const updater::chunks::Chunk& chunk = index->chunks[i];
        Check(chunk.offset == offset, "each chunk starts where the one before ended");
        Check(chunk.length >= 1 && chunk.length <= rule.maximum,
              "each chunk holds 1 to the rule's maximum bytes");
        Check(i + 1 == index->chunks.size() || chunk.length >= rule.minimum,
              "each chunk but the last holds at least the rule's minimum");
        Check(chunk.length <= index->fileSize - offset, "no chunk reaches past the file");
        offset += chunk.length;
    }
    Check(offset == index->fileSize, "the chunks cover the file");
    Check(index->chunks.size() <= index->fileSize / rule.minimum + 1,
          "the chunks are no more than the file's size allows");
    Check(updater::chunks::ChunkIndexBytes(*index) == bytes, "one byte form");
    const updater::chunks::IndexCheck judged =
        updater::chunks::JudgeChunkIndex(bytes, index->fileSize);
    Check((judged.verdict == updater::chunks::IndexVerdict::Usable) ==
              (rule == updater::chunks::kCutRule),
          "the verdict takes an index of its file's size when it is of the launcher's rule");
    Check(updater::chunks::JudgeChunkIndex(bytes, index->fileSize + 1).verdict !=
              updater::chunks::IndexVerdict::Usable,
          "the verdict refuses an index of another size");
    return 0;
}
