/*
 * Converts a chunk index to its bytes and back, and judges bytes received as one. ChunkIndexBytes
 * and ParseChunkIndex must agree on field order and widths, which the header and chunk sizes
 * repeat. Offsets are not stored: the parser rebuilds them by adding up the lengths.
 * JudgeChunkIndex runs the checks in sequence, from the bytes' identity through their form to the
 * rule and file size, and hands over an index only when all of them pass.
 */
#include "updater/contract/chunks/chunk_index.h"

#include <cstring>
#include <utility>

#include "text/hex.h"

namespace updater::chunks {
namespace {

constexpr std::string_view kMagic("CHUNKS1\n", 8);
// The header: the magic, the rule, the file's size and the number of chunks.
constexpr std::size_t kHeaderSize = 8 + 3 * 4 + 8 + 8;
// Each chunk: its length and its digest.
constexpr std::size_t kChunkSize = 4 + 32;

// Lowest byte first: 258 with a width of 4 becomes 02 01 00 00. Bits above the width are dropped.
void PutNumber(std::string& bytes, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Reads little-endian numbers from the front of some bytes the caller has checked are there.
class Reader {
  public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    std::uint64_t Number(int width) {
        std::uint64_t value = 0;
        for (int i = 0; i < width; ++i) {
            // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over
            // the higher bits.
            value |= std::uint64_t{static_cast<unsigned char>(bytes_[at_ + i])} << (8 * i);
        }
        at_ += width;
        return value;
    }
    std::uint32_t Number32() { return static_cast<std::uint32_t>(Number(4)); }
    void Digest(platform::Sha256::Digest& digest) {
        std::memcpy(digest.data(), bytes_.data() + at_, digest.size());
        at_ += digest.size();
    }

  private:
    std::string_view bytes_;
    // Starts behind the magic, which ParseChunkIndex has compared before it makes a reader.
    std::size_t at_ = kMagic.size();
};

bool IsValid(const CutRule& rule) {
    return rule.minimum > 0 && rule.minimum <= rule.average && rule.average <= rule.maximum;
}

}  // namespace

std::string ChunkIndexBytes(const ChunkIndex& index) {
    std::string bytes(kMagic);
    bytes.reserve(kHeaderSize + index.chunks.size() * kChunkSize);
    PutNumber(bytes, index.rule.minimum, 4);
    PutNumber(bytes, index.rule.average, 4);
    PutNumber(bytes, index.rule.maximum, 4);
    PutNumber(bytes, index.fileSize, 8);
    PutNumber(bytes, index.chunks.size(), 8);
    for (const Chunk& chunk : index.chunks) {
        PutNumber(bytes, chunk.length, 4);
        bytes.append(reinterpret_cast<const char*>(chunk.digest.data()), chunk.digest.size());
    }
    return bytes;
}

std::optional<ChunkIndex> ParseChunkIndex(std::string_view bytes) {
    if (bytes.size() < kHeaderSize || bytes.substr(0, kMagic.size()) != kMagic) {
        return std::nullopt;
    }
    Reader reader(bytes);
    ChunkIndex index;
    index.rule.minimum = reader.Number32();
    index.rule.average = reader.Number32();
    index.rule.maximum = reader.Number32();
    index.fileSize = reader.Number(8);
    const std::uint64_t count = reader.Number(8);
    // The count must be what the bytes hold before anything is allocated for it.
    const std::size_t chunkBytes = bytes.size() - kHeaderSize;
    // Dividing the bytes present, rather than multiplying the stated count, cannot overflow on a
    // huge count. With 108 bytes, 72 follow the header, so the count must be 2.
    if (!IsValid(index.rule) || chunkBytes % kChunkSize != 0 || count != chunkBytes / kChunkSize) {
        return std::nullopt;
    }
    index.chunks.resize(static_cast<std::size_t>(count));
    std::uint64_t offset = 0;
    for (Chunk& chunk : index.chunks) {
        chunk.offset = offset;
        chunk.length = reader.Number32();
        reader.Digest(chunk.digest);
        // The offset never passes fileSize, because this check holds for each earlier chunk, so
        // the subtraction cannot wrap. At offset 6 of a 10-byte file, a length of 5 is refused,
        // since 4 bytes are left.
        if (chunk.length == 0 || chunk.length > index.rule.maximum ||
            chunk.length > index.fileSize - offset) {
            return std::nullopt;
        }
        offset += chunk.length;
        // Only the last chunk may be shorter than the minimum: it ends the file.
        if (chunk.length < index.rule.minimum && offset != index.fileSize) return std::nullopt;
    }
    // Catches chunks that end early. An index of no chunks passes only for a file size of 0.
    if (offset != index.fileSize) return std::nullopt;
    return index;
}

bool AreTheNamedBytes(std::string_view bytes, const std::optional<std::string>& sha256,
                      std::optional<std::uint64_t> size) {
    // The cheap size comparison comes first, so bytes of the wrong length are not hashed.
    if (size && bytes.size() != *size) return false;
    if (!sha256) return true;
    platform::Sha256 digest;
    digest.Update(bytes.data(), bytes.size());
    // Compared as text, so a digest given in uppercase does not match.
    return hex::Lower(digest.Finish()) == *sha256;
}

IndexCheck JudgeChunkIndex(std::string_view bytes, std::uint64_t fileSize,
                           const std::optional<std::string>& sha256,
                           std::optional<std::uint64_t> size) {
    if (!AreTheNamedBytes(bytes, sha256, size))
        return {IndexVerdict::NotTheNamedBytes, std::nullopt};
    std::optional<ChunkIndex> index = ParseChunkIndex(bytes);
    if (!index) return {IndexVerdict::NotAnIndex, std::nullopt};
    // The parser accepts any consistent rule, so a well-formed index with a different one gets
    // this far.
    if (!(index->rule == kCutRule)) return {IndexVerdict::OtherRule, std::nullopt};
    if (index->fileSize != fileSize) return {IndexVerdict::OtherSize, std::nullopt};
    return {IndexVerdict::Usable, std::move(index)};
}

}  // namespace updater::chunks
