// A body sink that hands the body on to another sink and computes its SHA-256 on the way, so
// that a large body is checked without being read a second time.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "platform/digest.h"
#include "text/hex.h"
#include "updater/http/body_sink.h"
#include "updater/http/transfer_error.h"

namespace updater::http {

class DigestSink final : public BodySink {
  public:
    // `expected`: the SHA-256 the body must have, as 64 lowercase hexadecimal digits; `kept`: the
    // digest of the bytes that the destination holds already (kept from a transfer that was cut),
    // which the body continues.
    DigestSink(BodySink& next, std::string expected, platform::Sha256 kept = platform::Sha256())
        : next_(next), expected_(std::move(expected)), digest_(std::move(kept)) {}

    void Write(const char* data, std::size_t size) override {
        digest_.Update(data, size);
        next_.Write(data, size);
    }
    // A followed redirect starts the body, and its digest, over.
    void Reset() override {
        next_.Reset();
        digest_ = platform::Sha256();
    }
    // Checks the body as written, once, when the transfer is over. A body that does not have the
    // expected digest was changed or cut short on its way: a failed transfer like any other, so
    // this throws TransferError.
    void Check() {
        if (hex::Lower(digest_.Finish()) != expected_) {
            throw TransferError("the body does not match its digest");
        }
    }

    // The digest of the body so far, for a transfer that goes on from it; the sink is spent then.
    platform::Sha256 TakeDigest() { return std::move(digest_); }

  private:
    BodySink& next_;
    std::string expected_;
    platform::Sha256 digest_;
};

}  // namespace updater::http
