// ECDSA signatures over the curve P-256 with SHA-256, from the system's own cryptography (BCrypt
// on Windows, OpenSSL's libcrypto on Linux). Keys and signatures travel as fixed-size raw bytes,
// the form BCrypt uses, so that either system reads what the other wrote.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace platform {

// A point of the curve: its X then its Y, 32 bytes each, big-endian.
using EcdsaPublicKey = std::array<std::uint8_t, 64>;
// The secret scalar d, 32 bytes, big-endian.
using EcdsaPrivateKey = std::array<std::uint8_t, 32>;
// r then s, 32 bytes each, big-endian.
using EcdsaSignature = std::array<std::uint8_t, 64>;

struct EcdsaKeyPair {
    EcdsaPrivateKey privateKey;
    EcdsaPublicKey publicKey;
};

// The system cannot do the operation: its library is missing, it failed to make a key, or the key
// given for signing is not a valid key pair.
class CryptoError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A new key pair from the system's random source. Throws CryptoError.
EcdsaKeyPair GenerateEcdsaKeyPair();

// A signature of the SHA-256 digest of `size` bytes at `data`. Throws CryptoError, also when the
// private key is zero or not below the curve's order, or does not belong to the public key.
EcdsaSignature SignEcdsa(const EcdsaKeyPair& key, const void* data, std::size_t size);

// True only when `signature` is a valid signature by `key` of exactly these bytes; false for any
// other signature, for r or s zero or not below the curve's order, and for a key that is not a
// point of the curve. Throws CryptoError only when the system cannot check at all.
bool VerifyEcdsa(const EcdsaPublicKey& key, const void* data, std::size_t size,
                 const EcdsaSignature& signature);

}  // namespace platform
