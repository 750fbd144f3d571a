#include "updater/contract/chunks/cutter.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

namespace updater::chunks {

// Chosen by tools/bench/chunk_bench.cpp on the patch workload: a 512 MiB file of random bytes
// changed in 80 places (64 overwrites of 4 KiB, 8 insertions and 8 deletions of 1 KiB). What a
// patch fetches, B's index, and the ranges (adjacent missing chunks merged), per rule in KiB:
//
//   4/16/64      0.46 % + index 0.193 %   80 ranges
//   8/32/128     0.74 % + index 0.096 %   80 ranges
//   16/64/256    1.34 % + index 0.048 %   80 ranges   <- this rule
//   32/128/512   2.45 % + index 0.024 %   80 ranges
//   64/256/1024  4.75 % + index 0.012 %   80 ranges
//
// Every rule gives one range per change, so the round trips do not decide (80 ranges over 8
// connections are 10 round trips, 1 s at 100 ms). 16/64/256 fetches 1.4 % of the file, half the
// 3 % allowed, so that a release of more or larger changes still fits, while its index
// stays small: 36 bytes a chunk, about 0.6 MiB for a 1 GiB file, and the launcher holds a
// file's chunks in memory (with those of its installed copy) while it patches it, which a
// smaller average would multiply.
//
// Speed, same run, on two cores shared with other work: finding the boundaries of this rule ran
// at 903 MiB/s from the file and 1001 MiB/s in memory, about what the disk gives a file read
// past the cache (1.1 GB/s, dd iflag=direct), though well below re-reading it from the cache
// (8586 MiB/s); with each chunk's SHA-256 it ran at 468 MiB/s: the digest is the main cost.
const CutRule kCutRule{16 * 1024, 64 * 1024, 256 * 1024};

namespace {

// splitmix64: the gear's numbers come from a fixed seed, so that every build of the publisher
// and of the launcher (32- or 64-bit) cuts the same bytes at the same places.
constexpr std::uint64_t SplitMix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

constexpr std::array<std::uint64_t, 256> MakeGear() {
    std::array<std::uint64_t, 256> gear{};
    std::uint64_t state = 0x43484E4B53474541ull;
    for (std::uint64_t& number : gear) number = SplitMix64(state);
    return gear;
}

constexpr std::array<std::uint64_t, 256> kGear = MakeGear();

// A mask of the top `bits` bits of the hash (at most 63).
std::uint64_t TopBits(int bits) {
    bits = std::clamp(bits, 0, 63);
    return bits == 0 ? 0 : ~std::uint64_t{0} << (64 - bits);
}

int Log2(std::uint32_t value) {
    int bits = 0;
    while (value >>= 1) ++bits;
    return bits;
}

}  // namespace

Boundaries::Boundaries(CutRule rule) : rule_(rule) {
    if (rule.minimum == 0 || rule.minimum > rule.average || rule.average > rule.maximum) {
        throw std::invalid_argument("a cut rule needs 0 < minimum <= average <= maximum");
    }
    hashFrom_ = rule.minimum > 64 ? rule.minimum - 64 : 0;
    // A zero top of n bits happens once in 2^n bytes: two bits more before the average, two
    // fewer after it.
    const int bits = Log2(rule.average);
    smallMask_ = TopBits(bits + 2);
    largeMask_ = TopBits(bits - 2);
}

Boundaries::Step Boundaries::Next(const unsigned char* data, std::size_t size) {
    std::size_t at = 0;
    const auto take = [&](std::uint32_t upTo) {
        return static_cast<std::uint32_t>(std::min<std::size_t>(size - at, upTo - length_));
    };
    while (at < size) {
        if (length_ < hashFrom_) {
            const std::uint32_t n = take(hashFrom_);
            at += n;
            length_ += n;
            continue;
        }
        std::uint64_t hash = hash_;
        if (length_ + 1 < rule_.minimum) {
            // Hashed, but no chunk ends before its minimum.
            const std::uint32_t n = take(rule_.minimum - 1);
            for (std::uint32_t i = 0; i < n; ++i) hash = (hash << 1) + kGear[data[at + i]];
            hash_ = hash;
            at += n;
            length_ += n;
            continue;
        }
        const bool small = length_ < rule_.average;
        const std::uint64_t mask = small ? smallMask_ : largeMask_;
        const std::uint32_t n = take(small ? rule_.average : rule_.maximum);
        for (std::uint32_t i = 0; i < n; ++i) {
            hash = (hash << 1) + kGear[data[at + i]];
            if ((hash & mask) == 0) {
                length_ = 0;
                hash_ = 0;
                return {at + i + 1, true};
            }
        }
        hash_ = hash;
        at += n;
        length_ += n;
        if (length_ == rule_.maximum) {
            length_ = 0;
            hash_ = 0;
            return {at, true};
        }
    }
    return {at, false};
}

Cutter::Cutter(CutRule rule) : boundaries_(rule), digest_(std::in_place) { index_.rule = rule; }

Cutter::Cutter(CutRule rule, std::function<void(const Chunk&)> each) : Cutter(rule) {
    each_ = std::move(each);
}

void Cutter::Add(const char* data, std::size_t size) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    while (size > 0) {
        const std::uint32_t before = boundaries_.Length();
        const Boundaries::Step step = boundaries_.Next(bytes, size);
        digest_->Update(bytes, step.taken);
        bytes += step.taken;
        size -= step.taken;
        if (step.chunkEnds) {
            EndChunk(before + static_cast<std::uint32_t>(step.taken));
        }
    }
}

ChunkIndex Cutter::Finish() {
    const std::uint32_t length = boundaries_.Length();
    if (length > 0) EndChunk(length);
    digest_.reset();
    return std::move(index_);
}

void Cutter::EndChunk(std::uint32_t length) {
    Chunk chunk;
    chunk.offset = index_.fileSize;
    chunk.length = length;
    chunk.digest = digest_->Finish();
    if (each_) {
        each_(chunk);
    } else {
        index_.chunks.push_back(chunk);
    }
    index_.fileSize += length;
    digest_.emplace();
}

}  // namespace updater::chunks
