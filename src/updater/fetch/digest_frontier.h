// The SHA-256 of a file that is placed in any order: the digest of its prefix [0, Frontier()) is
// advanced as the bytes at the frontier are placed, from the very bytes being placed. Bytes placed
// beyond the frontier are only noted; once the frontier reaches them they are to be read back
// from the file (Behind()) and handed in, so that after the last byte is placed only the bytes not
// yet taken in are read. The bytes before the frontier are never to be written again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "platform/digest.h"

namespace updater {

class DigestFrontier {
  public:
    std::uint64_t Frontier() const { return frontier_; }
    // The bytes of `data` are being placed at `offset`: the part that starts at the frontier is
    // taken into the digest, and the frontier moves past it. A part before the frontier was
    // taken in already; one beyond it is not taken (Placed() notes it).
    void Take(std::uint64_t offset, const char* data, std::size_t size);
    // The bytes from `first` to `end` are in place in the file.
    void Placed(std::uint64_t first, std::uint64_t end);
    // Where the placed bytes from the frontier on end: the bytes up to there are in the file but
    // not yet in the digest, to be read back and handed to Take(). The frontier itself when the
    // byte there is not placed.
    std::uint64_t Behind() const;
    // The bytes from `first` to `end` are to be placed again (a copy that failed part of the way).
    // When some of them were taken in already, the digest starts anew and the bytes placed before
    // `first` are to be read back.
    void Unplaced(std::uint64_t first, std::uint64_t end);
    // The file starts anew from its first byte: nothing is placed, nothing taken in.
    void Restart();
    // The digest of the bytes before the frontier. The object is spent afterwards.
    platform::Sha256::Digest Finish() { return digest_.Finish(); }

  private:
    platform::Sha256 digest_;
    std::uint64_t frontier_ = 0;
    // The runs of bytes placed beyond the frontier, by their first byte: where each ends.
    // Adjacent and overlapping runs are one.
    std::map<std::uint64_t, std::uint64_t> placed_;
};

}  // namespace updater
