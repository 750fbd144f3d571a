// Cutting a file into chunks at content-defined boundaries: a rolling hash over the last bytes
// decides where a chunk ends, so that bytes inserted or deleted move only the boundaries near
// them, and a changed file shares every chunk away from its changes with its earlier version.
// The publisher cuts each large file of a release this way and the launcher cuts an installed
// copy by the same rule, so that equal chunks have equal digests on both sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/digest.h"
#include "updater/contract/chunks/chunk_index.h"

namespace updater::chunks {

// Finds where the chunks of `rule` end in a stream of bytes, without digesting them: the
// Cutter's first half, also timed alone by the chunking benchmark.
//
// A gear hash rolls over the bytes of the current chunk (each step shifts it left by one bit and
// adds a fixed random number of the byte, so that its top bits depend on the last 64 bytes
// only), and a chunk ends after the first byte where the hash's top bits are all zero. Below
// `average` bytes more bits must be zero than above it (normalized chunking), which keeps the
// lengths close to `average`; none is cut before `minimum` and each is cut at `maximum`.
class Boundaries {
  public:
    // Throws std::invalid_argument for a rule that is not 0 < minimum <= average <= maximum.
    explicit Boundaries(CutRule rule);

    // How many of the next `size` bytes belong to the current chunk: all of them, or up to and
    // including the chunk's last byte when it ends among them (and the next chunk starts).
    struct Step {
        std::size_t taken = 0;
        bool chunkEnds = false;
    };
    Step Next(const unsigned char* data, std::size_t size);

    // The bytes of the current chunk so far.
    std::uint32_t Length() const { return length_; }

  private:
    CutRule rule_;
    // Bytes before this are not hashed: a chunk's hash starts 64 bytes before its minimum.
    std::uint32_t hashFrom_ = 0;
    std::uint64_t smallMask_ = 0;
    std::uint64_t largeMask_ = 0;
    std::uint32_t length_ = 0;
    std::uint64_t hash_ = 0;
};

// Cuts a stream of bytes, given in blocks of any size in order, into the chunks of `rule`
// (each of at least rule.minimum bytes but the last, and at most rule.maximum), with each
// chunk's SHA-256. The same bytes give the same chunks however they are split into blocks.
class Cutter {
  public:
    // Throws std::invalid_argument for a rule Boundaries refuses, platform::DigestError.
    explicit Cutter(CutRule rule = kCutRule);
    // Hands every chunk to `each` as it ends instead of keeping it: the index Finish() gives
    // then holds the rule and the size alone, and a stream of any length costs no memory.
    Cutter(CutRule rule, std::function<void(const Chunk&)> each);

    // Takes the next `size` bytes of the stream. Throws platform::DigestError.
    void Add(const char* data, std::size_t size);
    // Ends the stream: the last chunk (if any byte is left) is cut, and the index of the whole
    // stream is handed over. The cutter is spent afterwards. Throws platform::DigestError.
    ChunkIndex Finish();

  private:
    void EndChunk(std::uint32_t length);

    Boundaries boundaries_;
    ChunkIndex index_;
    std::optional<platform::Sha256> digest_;
    std::function<void(const Chunk&)> each_;
};

}  // namespace updater::chunks
