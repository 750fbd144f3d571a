#include "platform/digest.h"

#include <algorithm>
#include <limits>

#include "platform/win/bcrypt.h"

namespace platform {

// An algorithm provider and one hash object made from it; the hash goes first.
struct Sha256::State {
    ScopedAlgorithm algorithm;
    ScopedHash hash;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->algorithm = OpenAlgorithm(BCRYPT_SHA256_ALGORITHM);
    if (!state_->algorithm) throw DigestError("Cannot start a SHA-256 digest");
    // With no buffer given, the system keeps the hash object's memory itself (Windows 7 and
    // later).
    BCRYPT_HASH_HANDLE hash = nullptr;
    const bool created =
        Succeeded(BCrypt().createHash(state_->algorithm.get(), &hash, nullptr, 0, nullptr, 0, 0));
    state_->hash.reset(hash);
    if (!created) throw DigestError("Cannot start a SHA-256 digest");
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(const void* data, std::size_t size) {
    auto* bytes = static_cast<UCHAR*>(const_cast<void*>(data));
    while (size > 0) {
        const ULONG piece =
            static_cast<ULONG>(std::min<std::size_t>(size, std::numeric_limits<ULONG>::max()));
        if (!Succeeded(BCrypt().hashData(state_->hash.get(), bytes, piece, 0))) {
            throw DigestError("Cannot compute a SHA-256 digest");
        }
        bytes += piece;
        size -= piece;
    }
}

Sha256::Digest Sha256::Finish() {
    Digest digest{};
    if (!Succeeded(BCrypt().finishHash(state_->hash.get(), digest.data(), digest.size(), 0))) {
        throw DigestError("Cannot compute a SHA-256 digest");
    }
    return digest;
}

}  // namespace platform
