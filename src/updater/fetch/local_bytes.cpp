#include "updater/fetch/local_bytes.h"

#include <algorithm>
#include <string>
#include <vector>

namespace updater {
namespace {

// Local files are read in blocks of this size.
constexpr std::size_t kBlockSize = 1024 * 1024;

}  // namespace

bool LocalBytes::Read(platform::OutputFile& file, std::uint64_t offset,
                      std::optional<std::uint64_t> length,
                      const std::function<void(const char* data, std::size_t size)>& each) {
    std::vector<char> block(
        static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, length.value_or(kBlockSize))));
    for (std::uint64_t done = 0; !length || done < *length;) {
        const std::size_t wanted = static_cast<std::size_t>(
            length ? std::min<std::uint64_t>(block.size(), *length - done) : block.size());
        const std::size_t got = file.ReadAt(offset + done, block.data(), wanted);
        if (got == 0) return !length;
        each(block.data(), got);
        done += got;
        KeepResponsiveOrStop(ui_);
    }
    return true;
}

std::optional<platform::Sha256> LocalBytes::Digest(platform::OutputFile& file, std::uint64_t length,
                                                   platform::Sha256 digest) {
    const bool whole = Read(file, 0, length,
                            [&](const char* data, std::size_t size) { digest.Update(data, size); });
    if (!whole) return std::nullopt;
    return digest;
}

bool LocalBytes::Holds(platform::OutputFile& file, const chunks::Chunk& chunk,
                       DigestFrontier& frontier) {
    // A chunk is small (chunks::kCutRule): its bytes are held until its digest has decided.
    std::string bytes;
    platform::Sha256 digest;
    const bool whole =
        Read(file, chunk.offset, chunk.length, [&](const char* data, std::size_t size) {
            digest.Update(data, size);
            bytes.append(data, size);
        });
    if (!whole || digest.Finish() != chunk.digest) return false;
    frontier.Take(chunk.offset, bytes.data(), bytes.size());
    frontier.Placed(chunk.offset, chunk.offset + chunk.length);
    return true;
}

bool LocalBytes::Copy(platform::OutputFile& from, std::uint64_t offset, std::uint64_t length,
                      platform::OutputFile& to, std::uint64_t at, DigestFrontier& frontier) {
    std::uint64_t written = 0;
    return Read(from, offset, length, [&](const char* data, std::size_t size) {
        to.WriteAt(at + written, data, size);
        frontier.Take(at + written, data, size);
        written += size;
    });
}

bool LocalBytes::CatchUp(platform::OutputFile& file, DigestFrontier& frontier, std::uint64_t most) {
    const std::uint64_t from = frontier.Frontier();
    const std::uint64_t length = std::min(most, frontier.Behind() - from);
    std::uint64_t done = 0;
    return Read(file, from, length, [&](const char* data, std::size_t size) {
        frontier.Take(from + done, data, size);
        done += size;
    });
}

}  // namespace updater
