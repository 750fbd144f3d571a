// The local bytes a stale file is built from, read in one place: the body a transfer kept beside
// the file (file + kPartialSuffix) and the installed copy. Both are read through the handles the
// download holds, in blocks, with the window kept responsive between the blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/digest.h"
#include "platform/files.h"
#include "updater/contract/chunks/chunk_index.h"
#include "updater/fetch/digest_frontier.h"
#include "updater/user_interface.h"

namespace updater {

class LocalBytes {
  public:
    explicit LocalBytes(UserInterface& ui) : ui_(ui) {}

    // Hands the `length` bytes of `file` from `offset` on to `each`, a block at a time (all of
    // them to its end when `length` is none); false when the file ends before. A stop requested
    // between blocks throws UpdateStopped; a file that cannot be read throws platform::FileError.
    bool Read(platform::OutputFile& file, std::uint64_t offset, std::optional<std::uint64_t> length,
              const std::function<void(const char* data, std::size_t size)>& each);
    // `digest` continued over the first `length` bytes of `file`; none when it ends before.
    std::optional<platform::Sha256> Digest(platform::OutputFile& file, std::uint64_t length,
                                           platform::Sha256 digest = {});
    // Whether `file` holds `chunk` at its place: its bytes there have its digest. Those bytes are
    // then placed in `frontier`, and taken in from the one reading when they are at its frontier.
    bool Holds(platform::OutputFile& file, const chunks::Chunk& chunk, DigestFrontier& frontier);
    // Copies `length` bytes of `from` at `offset` to `to` at `at`, handing each block written to
    // `frontier` (DigestFrontier::Take); false when `from` ends before.
    bool Copy(platform::OutputFile& from, std::uint64_t offset, std::uint64_t length,
              platform::OutputFile& to, std::uint64_t at, DigestFrontier& frontier);
    // Reads back at most `most` of the bytes of `file` placed beyond the frontier of `frontier`
    // and not yet taken in (DigestFrontier::Behind), and takes them in; false when the file ends
    // before them.
    bool CatchUp(platform::OutputFile& file, DigestFrontier& frontier, std::uint64_t most);

  private:
    UserInterface& ui_;
};

}  // namespace updater
