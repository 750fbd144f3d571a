#include "platform/digest.h"

#include <windows.h>
// After windows.h:
#include <bcrypt.h>

#include <algorithm>
#include <limits>

#include "platform/win/system_dlls.h"

namespace platform {
namespace {

bool Succeeded(NTSTATUS status) { return status >= 0; }

// The functions of bcrypt.dll, loaded from the system folder on first use (see system_dlls.h
// for why it is not imported).
struct BCryptFunctions {
    decltype(&BCryptOpenAlgorithmProvider) openAlgorithmProvider;
    decltype(&BCryptCloseAlgorithmProvider) closeAlgorithmProvider;
    decltype(&BCryptCreateHash) createHash;
    decltype(&BCryptDestroyHash) destroyHash;
    decltype(&BCryptHashData) hashData;
    decltype(&BCryptFinishHash) finishHash;
};

const BCryptFunctions& BCrypt() {
    static const BCryptFunctions functions{
        SystemDllFunction<decltype(&BCryptOpenAlgorithmProvider)>(L"bcrypt.dll",
                                                                  "BCryptOpenAlgorithmProvider"),
        SystemDllFunction<decltype(&BCryptCloseAlgorithmProvider)>(L"bcrypt.dll",
                                                                   "BCryptCloseAlgorithmProvider"),
        SystemDllFunction<decltype(&BCryptCreateHash)>(L"bcrypt.dll", "BCryptCreateHash"),
        SystemDllFunction<decltype(&BCryptDestroyHash)>(L"bcrypt.dll", "BCryptDestroyHash"),
        SystemDllFunction<decltype(&BCryptHashData)>(L"bcrypt.dll", "BCryptHashData"),
        SystemDllFunction<decltype(&BCryptFinishHash)>(L"bcrypt.dll", "BCryptFinishHash")};
    return functions;
}

}  // namespace

// An algorithm provider and one hash object made from it, both released with the state.
struct Sha256::State {
    State() = default;
    ~State() {
        if (hash != nullptr) BCrypt().destroyHash(hash);
        if (algorithm != nullptr) BCrypt().closeAlgorithmProvider(algorithm, 0);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    // With no buffer given, the system keeps the hash object's memory itself (Windows 7 and
    // later).
    if (!Succeeded(BCrypt().openAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM,
                                                  nullptr, 0)) ||
        !Succeeded(
            BCrypt().createHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0))) {
        throw DigestError("Cannot start a SHA-256 digest");
    }
}

Sha256::~Sha256() = default;

void Sha256::Update(const void* data, std::size_t size) {
    auto* bytes = static_cast<UCHAR*>(const_cast<void*>(data));
    while (size > 0) {
        const ULONG piece =
            static_cast<ULONG>(std::min<std::size_t>(size, std::numeric_limits<ULONG>::max()));
        if (!Succeeded(BCrypt().hashData(state_->hash, bytes, piece, 0))) {
            throw DigestError("Cannot compute a SHA-256 digest");
        }
        bytes += piece;
        size -= piece;
    }
}

Sha256::Digest Sha256::Finish() {
    Digest digest{};
    if (!Succeeded(BCrypt().finishHash(state_->hash, digest.data(), digest.size(), 0))) {
        throw DigestError("Cannot compute a SHA-256 digest");
    }
    return digest;
}

}  // namespace platform
