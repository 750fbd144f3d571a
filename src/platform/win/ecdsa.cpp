#include "platform/ecdsa.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "platform/digest.h"
#include "platform/win/bcrypt.h"

namespace platform {
namespace {

constexpr ULONG kScalarSize = 32;

// The order n of the curve's base point, big-endian.
constexpr EcdsaPrivateKey kOrder{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

ScopedAlgorithm OpenEcdsaP256() {
    ScopedAlgorithm algorithm;
    try {
        algorithm = OpenAlgorithm(BCRYPT_ECDSA_P256_ALGORITHM);
    } catch (const std::runtime_error& missing) {
        throw CryptoError(missing.what());
    }
    if (!algorithm) throw CryptoError("The system has no ECDSA over P-256");
    return algorithm;
}

// A key blob as BCrypt reads and writes it: the header, then X and Y, then d for a private key.
// Its bytes are cleared when it goes, as they may hold a private key.
class KeyBlob {
  public:
    explicit KeyBlob(bool withPrivateKey)
        : bytes_(sizeof(BCRYPT_ECCKEY_BLOB) + (withPrivateKey ? 3 : 2) * kScalarSize) {}
    ~KeyBlob() { SecureZeroMemory(bytes_.data(), bytes_.size()); }
    KeyBlob(const KeyBlob&) = delete;
    KeyBlob& operator=(const KeyBlob&) = delete;

    BCRYPT_ECCKEY_BLOB& Header() { return *reinterpret_cast<BCRYPT_ECCKEY_BLOB*>(bytes_.data()); }
    UCHAR* Point() { return bytes_.data() + sizeof(BCRYPT_ECCKEY_BLOB); }
    UCHAR* Scalar() { return Point() + 2 * kScalarSize; }
    UCHAR* data() { return bytes_.data(); }
    ULONG size() const { return static_cast<ULONG>(bytes_.size()); }

  private:
    std::vector<UCHAR> bytes_;
};

// The key pair or public key of a blob; empty when the system refuses the blob.
ScopedKey ImportKey(const ScopedAlgorithm& algorithm, const wchar_t* blobType, KeyBlob& blob) {
    BCRYPT_KEY_HANDLE key = nullptr;
    if (!Succeeded(BCrypt().importKeyPair(algorithm.get(), nullptr, blobType, &key, blob.data(),
                                          blob.size(), 0))) {
        return ScopedKey();
    }
    return ScopedKey(key);
}

Sha256::Digest DigestOf(const void* data, std::size_t size) {
    Sha256 digest;
    digest.Update(data, size);
    return digest.Finish();
}

}  // namespace

EcdsaKeyPair GenerateEcdsaKeyPair() {
    const ScopedAlgorithm algorithm = OpenEcdsaP256();
    BCRYPT_KEY_HANDLE handle = nullptr;
    const NTSTATUS generated = BCrypt().generateKeyPair(algorithm.get(), &handle, 256, 0);
    const ScopedKey key(Succeeded(generated) ? handle : nullptr);
    KeyBlob blob(true);
    ULONG written = 0;
    if (!key || !Succeeded(BCrypt().finalizeKeyPair(key.get(), 0)) ||
        !Succeeded(BCrypt().exportKey(key.get(), nullptr, BCRYPT_ECCPRIVATE_BLOB, blob.data(),
                                      blob.size(), &written, 0)) ||
        written != blob.size() || blob.Header().dwMagic != BCRYPT_ECDSA_PRIVATE_P256_MAGIC ||
        blob.Header().cbKey != kScalarSize) {
        throw CryptoError("Cannot generate a P-256 key");
    }
    EcdsaKeyPair pair{};
    std::copy_n(blob.Point(), pair.publicKey.size(), pair.publicKey.begin());
    std::copy_n(blob.Scalar(), pair.privateKey.size(), pair.privateKey.begin());
    return pair;
}

EcdsaSignature SignEcdsa(const EcdsaKeyPair& key, const void* data, std::size_t size) {
    // The scalar must be at least 1 and below the order; the system is not relied on to check.
    const auto& d = key.privateKey;
    if (std::all_of(d.begin(), d.end(), [](std::uint8_t byte) { return byte == 0; }) ||
        !std::lexicographical_compare(d.begin(), d.end(), kOrder.begin(), kOrder.end())) {
        throw CryptoError("Not a P-256 key pair");
    }
    const ScopedAlgorithm algorithm = OpenEcdsaP256();
    KeyBlob blob(true);
    blob.Header() = {BCRYPT_ECDSA_PRIVATE_P256_MAGIC, kScalarSize};
    std::copy(key.publicKey.begin(), key.publicKey.end(), blob.Point());
    std::copy(d.begin(), d.end(), blob.Scalar());
    const ScopedKey handle = ImportKey(algorithm, BCRYPT_ECCPRIVATE_BLOB, blob);
    if (!handle) throw CryptoError("Not a P-256 key pair");

    Sha256::Digest digest = DigestOf(data, size);
    EcdsaSignature signature{};
    ULONG written = 0;
    if (!Succeeded(BCrypt().signHash(handle.get(), nullptr, digest.data(), digest.size(),
                                     signature.data(), signature.size(), &written, 0)) ||
        written != signature.size()) {
        throw CryptoError("Cannot sign with a P-256 key");
    }
    // A scalar that is not the public key's own still signs; only verifying with the public key
    // tells.
    if (!VerifyEcdsa(key.publicKey, data, size, signature)) {
        throw CryptoError("Not a P-256 key pair");
    }
    return signature;
}

bool VerifyEcdsa(const EcdsaPublicKey& key, const void* data, std::size_t size,
                 const EcdsaSignature& signature) {
    const ScopedAlgorithm algorithm = OpenEcdsaP256();
    KeyBlob blob(false);
    blob.Header() = {BCRYPT_ECDSA_PUBLIC_P256_MAGIC, kScalarSize};
    std::copy(key.begin(), key.end(), blob.Point());
    // A point that is not on the curve is refused here or, by some systems, only when verifying.
    const ScopedKey handle = ImportKey(algorithm, BCRYPT_ECCPUBLIC_BLOB, blob);
    if (!handle) return false;

    // Any refusal is a false: STATUS_INVALID_SIGNATURE for a wrong signature, and whatever else a
    // system answers for r or s out of range.
    Sha256::Digest digest = DigestOf(data, size);
    EcdsaSignature copy = signature;
    return Succeeded(BCrypt().verifySignature(handle.get(), nullptr, digest.data(), digest.size(),
                                              copy.data(), copy.size(), 0));
}

}  // namespace platform
