#include "platform/digest.h"

#include <openssl/evp.h>

namespace platform {

struct Sha256::State {
    State() : context(EVP_MD_CTX_new()) {}
    ~State() { EVP_MD_CTX_free(context); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    EVP_MD_CTX* context;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (state_->context == nullptr ||
        EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
        throw DigestError("Cannot start a SHA-256 digest");
    }
}

Sha256::~Sha256() = default;

void Sha256::Update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(state_->context, data, size) != 1) {
        throw DigestError("Cannot compute a SHA-256 digest");
    }
}

Sha256::Digest Sha256::Finish() {
    Digest digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(state_->context, digest.data(), &size) != 1 || size != digest.size()) {
        throw DigestError("Cannot compute a SHA-256 digest");
    }
    return digest;
}

}  // namespace platform
