// The functions of bcrypt.dll that the digests and signatures use, and owners of its handles.
// The DLL is loaded from the system folder on first use, never imported (see system_dlls.h).
#pragma once

#include <windows.h>
// After windows.h:
#include <bcrypt.h>

#include "platform/scoped_handle.h"

namespace platform {

struct BCryptFunctions {
    decltype(&BCryptOpenAlgorithmProvider) openAlgorithmProvider;
    decltype(&BCryptCloseAlgorithmProvider) closeAlgorithmProvider;
    decltype(&BCryptCreateHash) createHash;
    decltype(&BCryptDestroyHash) destroyHash;
    decltype(&BCryptHashData) hashData;
    decltype(&BCryptFinishHash) finishHash;
    decltype(&BCryptGenerateKeyPair) generateKeyPair;
    decltype(&BCryptFinalizeKeyPair) finalizeKeyPair;
    decltype(&BCryptExportKey) exportKey;
    decltype(&BCryptImportKeyPair) importKeyPair;
    decltype(&BCryptDestroyKey) destroyKey;
    decltype(&BCryptSignHash) signHash;
    decltype(&BCryptVerifySignature) verifySignature;
};

// The functions, loaded once. Throws std::runtime_error when the DLL or one of them is missing.
const BCryptFunctions& BCrypt();

inline bool Succeeded(NTSTATUS status) { return status >= 0; }

struct BCryptAlgorithmKind {
    using Handle = BCRYPT_ALG_HANDLE;
    static Handle None() { return nullptr; }
    static void Release(Handle handle) { BCrypt().closeAlgorithmProvider(handle, 0); }
};
// An algorithm provider.
using ScopedAlgorithm = Scoped<BCryptAlgorithmKind>;

struct BCryptHashKind {
    using Handle = BCRYPT_HASH_HANDLE;
    static Handle None() { return nullptr; }
    static void Release(Handle handle) { BCrypt().destroyHash(handle); }
};
// A hash object made from a provider.
using ScopedHash = Scoped<BCryptHashKind>;

struct BCryptKeyKind {
    using Handle = BCRYPT_KEY_HANDLE;
    static Handle None() { return nullptr; }
    static void Release(Handle handle) { BCrypt().destroyKey(handle); }
};
// A key generated or imported through a provider.
using ScopedKey = Scoped<BCryptKeyKind>;

// The provider of `algorithm` (BCRYPT_SHA256_ALGORITHM, ...); an empty owner when the system has
// none.
ScopedAlgorithm OpenAlgorithm(const wchar_t* algorithm);

}  // namespace platform
