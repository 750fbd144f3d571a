#include "platform/digest.h"

#include <windows.h>
// After windows.h:
#include <bcrypt.h>

#include <algorithm>
#include <limits>

#include "platform/scoped_handle.h"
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

struct AlgorithmProviderKind {
    using Handle = BCRYPT_ALG_HANDLE;
    static Handle None() { return nullptr; }
    static void Release(Handle handle) { BCrypt().closeAlgorithmProvider(handle, 0); }
};

struct HashKind {
    using Handle = BCRYPT_HASH_HANDLE;
    static Handle None() { return nullptr; }
    static void Release(Handle handle) { BCrypt().destroyHash(handle); }
};

}  // namespace

// An algorithm provider and one hash object made from it; the hash goes first.
struct Sha256::State {
    Scoped<AlgorithmProviderKind> algorithm;
    Scoped<HashKind> hash;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    const bool opened =
        Succeeded(BCrypt().openAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
    state_->algorithm.reset(algorithm);
    if (!opened) throw DigestError("Cannot start a SHA-256 digest");
    // With no buffer given, the system keeps the hash object's memory itself (Windows 7 and
    // later).
    BCRYPT_HASH_HANDLE hash = nullptr;
    const bool created =
        Succeeded(BCrypt().createHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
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
