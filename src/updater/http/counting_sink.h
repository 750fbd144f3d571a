// A body sink that hands the body on to another sink and tells how many bytes of it have been
// handed on so far, so that a caller can follow a transfer while it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "updater/http/body_sink.h"

namespace updater::http {

class CountingSink final : public BodySink {
  public:
    // `counted` is called with the body's length so far after each block the next sink took;
    // `kept`: how many bytes of the body were there before, kept from a transfer that was cut.
    CountingSink(BodySink& next, std::function<void(std::uint64_t)> counted, std::uint64_t kept = 0)
        : next_(next), counted_(std::move(counted)), count_(kept) {}

    void Write(const char* data, std::size_t size) override {
        next_.Write(data, size);
        count_ += size;
        counted_(count_);
    }
    // A followed redirect starts the body, and its count, over.
    void Reset() override {
        next_.Reset();
        count_ = 0;
        counted_(count_);
    }

  private:
    BodySink& next_;
    std::function<void(std::uint64_t)> counted_;
    std::uint64_t count_;
};

}  // namespace updater::http
