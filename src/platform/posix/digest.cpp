/*
 * Computes a SHA-256 digest through libcrypto's EVP calls. The constructor starts it, Update adds
 * data in as many pieces as the caller likes, and Finish ends it and returns the bytes. A call
 * that fails throws DigestError.
 */
#include "platform/digest.h"

#include <openssl/evp.h>

#include "platform/scoped_handle.h"

namespace platform {

namespace {

struct DigestContextKind {
    using Handle = EVP_MD_CTX*;
    static Handle None() { return nullptr; }
    static void Release(Handle handle) { EVP_MD_CTX_free(handle); }
};

}  // namespace

struct Sha256::State {
    Scoped<DigestContextKind> context{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (!state_->context || EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1) {
        throw DigestError("Cannot start a SHA-256 digest");
    }
}

// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(state_->context.get(), data, size) != 1) {
        throw DigestError("Cannot compute a SHA-256 digest");
    }
}

// Ends the context: libcrypto takes no more data into it afterwards, so this is called once, after
// the last Update.
Sha256::Digest Sha256::Finish() {
    Digest digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(state_->context.get(), digest.data(), &size) != 1 ||
        size != digest.size()) {
        throw DigestError("Cannot compute a SHA-256 digest");
    }
    return digest;
}

}  // namespace platform
