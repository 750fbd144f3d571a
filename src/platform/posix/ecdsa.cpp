#include "platform/ecdsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace platform {
namespace {

// Owners of libcrypto's objects, each freed by its own function.
template <typename Object, void (*Free)(Object*)>
struct Freer {
    void operator()(Object* object) const { Free(object); }
};
template <typename Object, void (*Free)(Object*)>
using Owned = std::unique_ptr<Object, Freer<Object, Free>>;

using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using KeyContext = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using DigestContext = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using Signature = Owned<ECDSA_SIG, ECDSA_SIG_free>;
// Every number here may be part of a private key: kept in libcrypto's secure heap, and cleared
// before its memory is freed (so is its copy in a key's description, see MakeKey).
using Number = Owned<BIGNUM, BN_clear_free>;
using ParamBuilder = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = Owned<OSSL_PARAM, OSSL_PARAM_free>;

constexpr std::size_t kScalarSize = 32;

// Whatever a failed call left in this thread's queue of libcrypto errors is dropped, so that it
// does not show up as the cause of some later, unrelated failure.
struct ErrorQueueCleaner {
    ~ErrorQueueCleaner() { ERR_clear_error(); }
};

Number ToNumber(const std::uint8_t* bytes) {
    Number number(BN_secure_new());
    if (!number || BN_bin2bn(bytes, kScalarSize, number.get()) == nullptr)
        throw CryptoError("Cannot allocate a number");
    return number;
}

void FromNumber(const BIGNUM* number, std::uint8_t* bytes) {
    if (BN_bn2binpad(number, bytes, kScalarSize) != static_cast<int>(kScalarSize)) {
        throw CryptoError("A number of the key does not fit in 32 bytes");
    }
}

// A P-256 key made from the raw public point and, when `privateKey` is given, the scalar.
// Empty when libcrypto refuses the values, as it does for a point not on the curve.
Key MakeKey(const EcdsaPublicKey& publicKey, const EcdsaPrivateKey* privateKey) {
    // The uncompressed encoding of a point: 4, then X and Y.
    std::array<std::uint8_t, 1 + sizeof(EcdsaPublicKey)> point{4};
    std::copy(publicKey.begin(), publicKey.end(), point.begin() + 1);

    ParamBuilder builder(OSSL_PARAM_BLD_new());
    if (!builder ||
        OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) !=
            1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1) {
        throw CryptoError("Cannot describe a P-256 key");
    }
    // A number from the secure heap goes into the description's secure part, which
    // OSSL_PARAM_free clears.
    Number scalar;
    if (privateKey != nullptr) {
        scalar = ToNumber(privateKey->data());
        if (OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) != 1) {
            throw CryptoError("Cannot describe a P-256 key");
        }
    }
    const Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    const KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1) {
        throw CryptoError("Cannot make a P-256 key");
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(context.get(), &key,
                          privateKey != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) != 1) {
        return Key();
    }
    return Key(key);
}

}  // namespace

EcdsaKeyPair GenerateEcdsaKeyPair() {
    const ErrorQueueCleaner cleaner;
    const Key key(EVP_EC_gen("P-256"));
    if (!key) throw CryptoError("Cannot generate a P-256 key");
    BIGNUM* d = nullptr;
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d);
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x);
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y);
    const Number dOwner(d), xOwner(x), yOwner(y);
    if (!dOwner || !xOwner || !yOwner) throw CryptoError("Cannot read a generated P-256 key");
    EcdsaKeyPair pair{};
    FromNumber(d, pair.privateKey.data());
    FromNumber(x, pair.publicKey.data());
    FromNumber(y, pair.publicKey.data() + kScalarSize);
    return pair;
}

EcdsaSignature SignEcdsa(const EcdsaKeyPair& key, const void* data, std::size_t size) {
    const ErrorQueueCleaner cleaner;
    const Key pkey = MakeKey(key.publicKey, &key.privateKey);
    if (!pkey) throw CryptoError("Not a P-256 key pair");
    // libcrypto takes any scalar and point as they are, so the full check is asked for: the scalar
    // at least 1 and below the order, the point on the curve and the scalar times the base point.
    const KeyContext check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) {
        throw CryptoError("Not a P-256 key pair");
    }

    const DigestContext context(EVP_MD_CTX_new());
    std::size_t derSize = 0;
    if (!context ||
        EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &derSize, static_cast<const unsigned char*>(data),
                       size) != 1) {
        throw CryptoError("Cannot sign with a P-256 key");
    }
    std::vector<unsigned char> der(derSize);
    if (EVP_DigestSign(context.get(), der.data(), &derSize, static_cast<const unsigned char*>(data),
                       size) != 1) {
        throw CryptoError("Cannot sign with a P-256 key");
    }

    // libcrypto writes the signature as DER; r and s are taken out of it.
    const unsigned char* at = der.data();
    const Signature parsed(d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(derSize)));
    if (!parsed) throw CryptoError("Cannot read a P-256 signature");
    EcdsaSignature signature{};
    FromNumber(ECDSA_SIG_get0_r(parsed.get()), signature.data());
    FromNumber(ECDSA_SIG_get0_s(parsed.get()), signature.data() + kScalarSize);
    return signature;
}

bool VerifyEcdsa(const EcdsaPublicKey& key, const void* data, std::size_t size,
                 const EcdsaSignature& signature) {
    const ErrorQueueCleaner cleaner;
    const Key pkey = MakeKey(key, nullptr);
    if (!pkey) return false;

    // libcrypto reads the signature as DER: r and s are put into it.
    const Signature parsed(ECDSA_SIG_new());
    if (!parsed) throw CryptoError("Cannot allocate a P-256 signature");
    Number r = ToNumber(signature.data());
    Number s = ToNumber(signature.data() + kScalarSize);
    if (ECDSA_SIG_set0(parsed.get(), r.get(), s.get()) != 1) {
        throw CryptoError("Cannot make a P-256 signature");
    }
    // The signature owns both numbers now.
    r.release();
    s.release();
    const int derSize = i2d_ECDSA_SIG(parsed.get(), nullptr);
    if (derSize <= 0) throw CryptoError("Cannot write a P-256 signature");
    std::vector<unsigned char> der(static_cast<std::size_t>(derSize));
    unsigned char* end = der.data();
    if (i2d_ECDSA_SIG(parsed.get(), &end) != derSize) {
        throw CryptoError("Cannot write a P-256 signature");
    }

    const DigestContext context(EVP_MD_CTX_new());
    if (!context ||
        EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1) {
        throw CryptoError("Cannot verify with a P-256 key");
    }
    // 1 is a valid signature; 0 a wrong one, a negative value one libcrypto could not even read
    // (r or s out of range among them): both are refusals.
    return EVP_DigestVerify(context.get(), der.data(), der.size(),
                            static_cast<const unsigned char*>(data), size) == 1;
}

}  // namespace platform
