#include "updater/contract/chunks/fine_index.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "updater/contract/chunks/cutter.h"

namespace updater::chunks {

// Chosen on the patch workload's shape (512 MiB of random bytes changed in 80 places: 64
// overwrites of 4 KiB, 8 insertions and 8 deletions of 1 KiB; 7.07 MB of its chunks changed,
// each chunk index 259 KB). What is left to fetch of the changed chunks, and the fine index, per
// rule in bytes (min/avg/max):
//
//   256/1024/4096      478,498 in 80 ranges, fine index 219,728   0.226 % with both chunk indexes
//   512/2048/8192      715,416 in 80 ranges, fine index 110,144   0.250 %   <- this rule
//   1024/4096/16384  1,111,336 in 82 ranges, fine index  56,108   0.314 %
//   2048/8192/32768  1,590,088 in 84 ranges, fine index  28,676   0.398 %
//
// Halving the rule again saves a little over a tenth of the patch while doubling the fine index,
// whose size grows with the bytes changed: at 2 KiB a fine chunk it reaches its share of the file
// (kFineIndexFileShare) when about a fifth of the file's chunks changed.
const CutRule kFineCutRule{512, 2 * 1024, 8 * 1024};

namespace {

constexpr std::string_view kMagic("CHUNKF1\n", 8);
constexpr std::size_t kHeaderSize = 8 + 3 * 4 + 8 + 8 + 8;
// A refined chunk's number and count, and each fine chunk's length and digest.
constexpr std::size_t kRefinedHeadSize = 8 + 4;
constexpr std::size_t kPieceSize = 4 + 32;

void PutNumber(std::string& bytes, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Reads little-endian numbers and digests from the front of some bytes, each only when the bytes
// still hold it.
class Reader {
  public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    std::size_t Left() const { return bytes_.size() - at_; }
    bool Skip(std::string_view expected) {
        if (bytes_.substr(at_, expected.size()) != expected) return false;
        at_ += expected.size();
        return true;
    }
    bool Number(int width, std::uint64_t& value) {
        if (Left() < static_cast<std::size_t>(width)) return false;
        value = 0;
        for (int i = 0; i < width; ++i) {
            value |= std::uint64_t{static_cast<unsigned char>(bytes_[at_ + i])} << (8 * i);
        }
        at_ += width;
        return true;
    }
    bool Number32(std::uint32_t& value) {
        std::uint64_t wide = 0;
        if (!Number(4, wide)) return false;
        value = static_cast<std::uint32_t>(wide);
        return true;
    }
    bool Digest(platform::Sha256::Digest& digest) {
        if (Left() < digest.size()) return false;
        std::memcpy(digest.data(), bytes_.data() + at_, digest.size());
        at_ += digest.size();
        return true;
    }

  private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// Reads one refined chunk's fine chunks, which together may hold at most `room` bytes.
bool ReadPieces(Reader& reader, const CutRule& rule, std::uint64_t room, RefinedChunk& refined) {
    std::uint32_t count = 0;
    if (!reader.Number32(count) || count == 0 || count > reader.Left() / kPieceSize) return false;
    refined.pieces.resize(count);
    std::uint64_t offset = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        Chunk& piece = refined.pieces[i];
        piece.offset = offset;
        reader.Number32(piece.length);
        reader.Digest(piece.digest);
        if (piece.length == 0 || piece.length > rule.maximum || piece.length > room - offset) {
            return false;
        }
        if (piece.length < rule.minimum && i + 1 != count) return false;
        offset += piece.length;
    }
    // A chunk of the chunk index holds at most 2^32 - 1 bytes.
    return offset <= std::numeric_limits<std::uint32_t>::max();
}

}  // namespace

std::string FineIndexBytes(const FineIndex& index) {
    std::string bytes(kMagic);
    PutNumber(bytes, index.rule.minimum, 4);
    PutNumber(bytes, index.rule.average, 4);
    PutNumber(bytes, index.rule.maximum, 4);
    PutNumber(bytes, index.fileSize, 8);
    PutNumber(bytes, index.chunkCount, 8);
    PutNumber(bytes, index.refined.size(), 8);
    for (const RefinedChunk& refined : index.refined) {
        PutNumber(bytes, refined.chunk, 8);
        PutNumber(bytes, refined.pieces.size(), 4);
        for (const Chunk& piece : refined.pieces) {
            PutNumber(bytes, piece.length, 4);
            bytes.append(reinterpret_cast<const char*>(piece.digest.data()), piece.digest.size());
        }
    }
    return bytes;
}

std::optional<FineIndex> ParseFineIndex(std::string_view bytes) {
    if (bytes.size() < kHeaderSize) return std::nullopt;
    Reader reader(bytes);
    FineIndex index;
    std::uint64_t count = 0;
    if (!reader.Skip(kMagic) || !reader.Number32(index.rule.minimum) ||
        !reader.Number32(index.rule.average) || !reader.Number32(index.rule.maximum) ||
        !reader.Number(8, index.fileSize) || !reader.Number(8, index.chunkCount) ||
        !reader.Number(8, count)) {
        return std::nullopt;
    }
    const CutRule& rule = index.rule;
    if (rule.minimum == 0 || rule.minimum > rule.average || rule.average > rule.maximum ||
        count > reader.Left() / (kRefinedHeadSize + kPieceSize)) {
        return std::nullopt;
    }
    index.refined.resize(static_cast<std::size_t>(count));
    // The bytes of all refined chunks so far: they are distinct chunks of the file.
    std::uint64_t covered = 0;
    for (std::size_t i = 0; i < index.refined.size(); ++i) {
        RefinedChunk& refined = index.refined[i];
        if (!reader.Number(8, refined.chunk) || refined.chunk >= index.chunkCount ||
            (i > 0 && refined.chunk <= index.refined[i - 1].chunk) ||
            !ReadPieces(reader, rule, index.fileSize - covered, refined)) {
            return std::nullopt;
        }
        covered += refined.pieces.back().offset + refined.pieces.back().length;
    }
    if (reader.Left() != 0) return std::nullopt;
    return index;
}

FineCheck JudgeFineIndex(std::string_view bytes, const ChunkIndex& index,
                         const std::optional<std::string>& sha256,
                         std::optional<std::uint64_t> size) {
    if (!AreTheNamedBytes(bytes, sha256, size))
        return {FineVerdict::NotTheNamedBytes, std::nullopt};
    std::optional<FineIndex> fine = ParseFineIndex(bytes);
    if (!fine) return {FineVerdict::NotAnIndex, std::nullopt};
    if (!(fine->rule == kFineCutRule)) return {FineVerdict::OtherRule, std::nullopt};
    if (fine->fileSize != index.fileSize || fine->chunkCount != index.chunks.size()) {
        return {FineVerdict::OtherIndex, std::nullopt};
    }
    for (const RefinedChunk& refined : fine->refined) {
        const Chunk& last = refined.pieces.back();
        if (last.offset + last.length != index.chunks[refined.chunk].length) {
            return {FineVerdict::OtherIndex, std::nullopt};
        }
    }
    return {FineVerdict::Usable, std::move(fine)};
}

FineIndex CutFineIndex(const ChunkIndex& index, const std::vector<bool>& changed,
                       const std::function<std::size_t(char* buffer, std::size_t size)>& read) {
    FineIndex fine{kFineCutRule, index.fileSize, index.chunks.size(), {}};
    std::vector<char> block(64 * 1024);
    for (std::size_t i = 0; i < index.chunks.size(); ++i) {
        std::optional<Cutter> cutter;
        if (changed[i]) cutter.emplace(kFineCutRule);
        for (std::uint64_t left = index.chunks[i].length; left > 0;) {
            const std::size_t got =
                read(block.data(),
                     static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), left)));
            if (got == 0) throw std::runtime_error("the file ends before its chunk index does");
            if (cutter) cutter->Add(block.data(), got);
            left -= got;
        }
        if (cutter) fine.refined.push_back({i, cutter->Finish().chunks});
    }
    char extra = 0;
    if (read(&extra, 1) != 0) throw std::runtime_error("the file goes on after its chunk index");
    return fine;
}

}  // namespace updater::chunks
