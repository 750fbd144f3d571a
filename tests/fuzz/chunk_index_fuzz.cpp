// Fuzzes the chunk index reader with what a server may send as an index. Properties: it never
// crashes or reads past the bytes; an accepted index has a valid rule, its chunks tile the file
// from 0 to its size in order, each of 1 to the rule's maximum bytes; and it has one byte form,
// so that writing it gives back exactly the bytes read.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "updater/chunks/chunk_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::optional<updater::chunks::ChunkIndex> index =
        updater::chunks::ParseChunkIndex(bytes);
    if (!index) return 0;
    const updater::chunks::CutRule& rule = index->rule;
    Check(rule.minimum > 0 && rule.minimum <= rule.average && rule.average <= rule.maximum,
          "the rule is valid");
    std::uint64_t offset = 0;
    for (const updater::chunks::Chunk& chunk : index->chunks) {
        Check(chunk.offset == offset, "each chunk starts where the one before ended");
        Check(chunk.length >= 1 && chunk.length <= rule.maximum,
              "each chunk holds 1 to the rule's maximum bytes");
        Check(chunk.length <= index->fileSize - offset, "no chunk reaches past the file");
        offset += chunk.length;
    }
    Check(offset == index->fileSize, "the chunks cover the file");
    Check(updater::chunks::ChunkIndexBytes(*index) == bytes, "one byte form");
    return 0;
}
