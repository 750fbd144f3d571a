// A body sink that hands the body on to another sink and computes its SHA-256 on the way, so
// that a large body is checked without being read a second time.
#pragma once

#include <cstddef>

#include "platform/digest.h"
#include "updater/http/body_sink.h"

namespace updater::http {

class DigestSink final : public BodySink {
  public:
    explicit DigestSink(BodySink& next) : next_(next) {}

    void Write(const char* data, std::size_t size) override {
        digest_.Update(data, size);
        next_.Write(data, size);
    }
    // A followed redirect starts the body, and its digest, over.
    void Reset() override {
        next_.Reset();
        digest_ = platform::Sha256();
    }
    // The digest of the body as written; call it once, when the transfer is over.
    platform::Sha256::Digest Finish() { return digest_.Finish(); }

  private:
    BodySink& next_;
    platform::Sha256 digest_;
};

}  // namespace updater::http
