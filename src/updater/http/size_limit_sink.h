// A body sink that hands the body on to another sink and fails the transfer at the first byte
// beyond a size limit, whatever the reply's head declared: a server or a proxy cannot make the
// launcher write more than the manifest says the file holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "updater/http/body_sink.h"
#include "updater/http/transfer_error.h"

namespace updater::http {

class SizeLimitSink final : public BodySink {
  public:
    // `limit`: the most bytes the body may have; `kept`: how many of them the destination holds
    // already (kept from a transfer that was cut), at most `limit`.
    SizeLimitSink(BodySink& next, std::uint64_t limit, std::uint64_t kept = 0)
        : next_(next), limit_(limit), received_(kept) {}

    // Throws TransferError, before handing on any of the block, when the block would take the
    // body beyond the limit.
    void Write(const char* data, std::size_t size) override {
        if (size > limit_ - received_) throw TransferError("the body is longer than its size");
        received_ += size;
        next_.Write(data, size);
    }
    // A followed redirect starts the body, and its count, over.
    void Reset() override {
        next_.Reset();
        received_ = 0;
    }

  private:
    BodySink& next_;
    std::uint64_t limit_;
    std::uint64_t received_;
};

}  // namespace updater::http
