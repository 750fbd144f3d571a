// Cutting a file into chunks at content-defined boundaries: a rolling hash over the last bytes
// decides where a chunk ends, so that bytes inserted or deleted move only the boundaries near
// them, and a changed file shares every chunk away from its changes with its earlier version.
// The publisher cuts each large file of a release this way and the launcher cuts an installed
// copy by the same rule, so that equal chunks have equal digests on both sides.
#pragma once

#include <cstddef>
#include <cstdint>

#include "updater/chunks/chunk_index.h"

namespace updater::chunks {

// Cuts a stream of bytes, given in blocks of any size in order, into the chunks of `rule`
// (each of at least rule.minimum bytes but the last, and at most rule.maximum), with each
// chunk's SHA-256. The same bytes give the same chunks however they are split into blocks.
class Cutter {
  public:
    explicit Cutter(CutRule rule = kCutRule);

    // Takes the next `size` bytes of the stream. Throws platform::DigestError.
    void Add(const char* data, std::size_t size);
    // Ends the stream: the last chunk (if any byte is left) is cut, and the index of the whole
    // stream is handed over. The cutter is spent afterwards. Throws platform::DigestError.
    ChunkIndex Finish();
};

}  // namespace updater::chunks
