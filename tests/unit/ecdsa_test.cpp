#include "platform/ecdsa.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using platform::EcdsaKeyPair;
using platform::EcdsaPublicKey;
using platform::EcdsaSignature;

template <std::size_t Size>
std::array<std::uint8_t, Size> FromHex(const std::string& hex) {
    std::array<std::uint8_t, Size> bytes{};
    EXPECT_EQ(hex.size(), 2 * Size) << hex;
    for (std::size_t i = 0; i < Size && 2 * i + 1 < hex.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    return bytes;
}

// A key made once with `openssl ecparam -name prime256v1 -genkey`.
const EcdsaKeyPair kKey{
    FromHex<32>("43d70de7e9dfc13b0d9a76d0659c05c61ab3fc0ff349bb2bd3a01c9778b2fd9a"),
    FromHex<64>("3e3d7e6089e589c44a9bfd47e5657aaa8e7205c05cf7190bfe0b7db66983277"
                "575c9a5e3ac683a7e30bfb746c0e6337a0c3fb2ca497471b1fd9a986014e90245")};

// The order n of the curve's base point.
const std::string kOrderHex = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

struct Vector {
    const char* maker;
    std::string message;
    std::string r;
    std::string s;

    EcdsaSignature Signature() const { return FromHex<64>(r + s); }
};

// Signatures by kKey made once by each system, so that each is shown to read the other's:
// libcrypto's by `openssl dgst -sha256 -sign`, r and s read with `openssl asn1parse`; BCrypt's
// by BCryptSignHash under Wine, and accepted by `openssl dgst -sha256 -verify`.
const Vector kVectors[] = {
    {"libcrypto", "Release=1\r\n",
     "d1d166a57b4d06a2ede1655fb83fe76ff83372b1870a451f27f0c24885b5cfe6",
     "71caf5b036f780538b2e8b3ff05f77e5267e0e8c4d1e7a5fda06068e790fd168"},
    {"libcrypto", "", "a855113eec5af94febb7ea2fb9a4e072df42795fe0c7356ad4109ae159ded9bb",
     "c7a399b1235158b1dde6ef26f1fb06ecfb439b16805c5fb6c28f5d86f6d1a24d"},
    {"BCrypt", "[Release]\r\nNumber=2\r\n",
     "da0829e75be06eea5c3750d79001bf5b488db50e74671325b92205d90e94c8a8",
     "696ed14818aa7297d8a5e6e57657635e0248e941b465110805430a91c87c5bed"},
};

bool Verify(const EcdsaPublicKey& key, const std::string& message,
            const EcdsaSignature& signature) {
    return platform::VerifyEcdsa(key, message.data(), message.size(), signature);
}

TEST(EcdsaTest, SignaturesMadeByEitherSystemVerify) {
    for (const Vector& v : kVectors) {
        EXPECT_TRUE(Verify(kKey.publicKey, v.message, v.Signature()))
            << v.maker << ": \"" << v.message << '"';
    }
}

// ECDSA draws a new random number for every signature: two signatures of the same bytes differ,
// and each verifies.
TEST(EcdsaTest, SignThenVerifyWithAFixedAndAGeneratedKey) {
    const std::string message = "[Version]\r\nCalvenor.exe=sha256:00\r\n";
    for (const EcdsaKeyPair& key : {kKey, platform::GenerateEcdsaKeyPair()}) {
        for (int time = 0; time < 2; ++time) {
            const EcdsaSignature signature =
                platform::SignEcdsa(key, message.data(), message.size());
            EXPECT_TRUE(Verify(key.publicKey, message, signature)) << "signature " << time;
        }
        EXPECT_TRUE(
            platform::VerifyEcdsa(key.publicKey, nullptr, 0, platform::SignEcdsa(key, nullptr, 0)));
    }
}

TEST(EcdsaTest, GeneratedKeysDifferAndDoNotVerifyEachOther) {
    const EcdsaKeyPair first = platform::GenerateEcdsaKeyPair();
    const EcdsaKeyPair second = platform::GenerateEcdsaKeyPair();
    EXPECT_NE(first.privateKey, second.privateKey);
    EXPECT_NE(first.publicKey, second.publicKey);
    const std::string message = "abc";
    const EcdsaSignature signature = platform::SignEcdsa(first, message.data(), message.size());
    EXPECT_TRUE(Verify(first.publicKey, message, signature));
    EXPECT_FALSE(Verify(second.publicKey, message, signature));
    EXPECT_FALSE(Verify(kKey.publicKey, message, signature));
}

// Any change to the message, the signature or the key is refused, and a malformed signature or
// key is a refusal, never an exception.
TEST(EcdsaTest, AnythingChangedOrMalformedIsRefused) {
    const Vector& v = kVectors[0];
    const EcdsaSignature signature = v.Signature();
    const std::string& order = kOrderHex;
    const std::string& r = v.r;
    const std::string& s = v.s;
    const std::string zero(64, '0');
    const std::string ones(64, 'f');

    const auto flipped = [](auto bytes, std::size_t at, int bit) {
        bytes[at] ^= static_cast<std::uint8_t>(1 << bit);
        return bytes;
    };
    std::string changedMessage = v.message;
    changedMessage[0] ^= 0x20;

    const struct {
        const char* what;
        EcdsaPublicKey key;
        std::string message;
        EcdsaSignature signature;
    } cases[] = {
        {"a bit of the message", kKey.publicKey, changedMessage, signature},
        {"one byte more", kKey.publicKey, v.message + '\0', signature},
        {"a bit of r", kKey.publicKey, v.message, flipped(signature, 31, 0)},
        {"a bit of s", kKey.publicKey, v.message, flipped(signature, 40, 7)},
        {"a bit of X", flipped(kKey.publicKey, 5, 3), v.message, signature},
        {"a bit of Y", flipped(kKey.publicKey, 63, 0), v.message, signature},
        {"r and s swapped", kKey.publicKey, v.message, FromHex<64>(s + r)},
        {"a signature of zeros", kKey.publicKey, v.message, EcdsaSignature{}},
        {"r zero", kKey.publicKey, v.message, FromHex<64>(zero + s)},
        {"s zero", kKey.publicKey, v.message, FromHex<64>(r + zero)},
        {"r the order", kKey.publicKey, v.message, FromHex<64>(order + s)},
        {"s the order", kKey.publicKey, v.message, FromHex<64>(r + order)},
        {"r above the order", kKey.publicKey, v.message, FromHex<64>(ones + s)},
        {"s above the order", kKey.publicKey, v.message, FromHex<64>(r + ones)},
        {"a key of zeros", EcdsaPublicKey{}, v.message, signature},
        {"a key off the curve",
         FromHex<64>(std::string(63, '0') + '1' + std::string(63, '0') + '1'), v.message,
         signature},
        {"a key of all ones", FromHex<64>(ones + ones), v.message, signature},
    };
    for (const auto& c : cases) {
        bool verified = true;
        EXPECT_NO_THROW(verified = Verify(c.key, c.message, c.signature)) << c.what;
        EXPECT_FALSE(verified) << c.what;
    }
}

// A key pair that is not one cannot sign. The scalar 1 with the base point G is a key pair, and
// so would the order plus one be if the scalar were taken modulo the order.
TEST(EcdsaTest, SigningWithAnInvalidKeyPairThrows) {
    const auto withScalar = [](const std::string& hex) {
        return EcdsaKeyPair{FromHex<32>(hex), kKey.publicKey};
    };
    const EcdsaPublicKey g = FromHex<64>(
        "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
        "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
    const EcdsaKeyPair one{FromHex<32>(std::string(63, '0') + '1'), g};
    EXPECT_TRUE(Verify(g, "abc", platform::SignEcdsa(one, "abc", 3)));
    EcdsaKeyPair orderPlusOne{FromHex<32>(kOrderHex), g};
    orderPlusOne.privateKey[31] += 1;

    const struct {
        const char* what;
        EcdsaKeyPair key;
    } cases[] = {
        {"zero", withScalar(std::string(64, '0'))},
        {"the order", withScalar(kOrderHex)},
        {"all ones", withScalar(std::string(64, 'f'))},
        {"the order plus one", orderPlusOne},
        {"another key's scalar", {platform::GenerateEcdsaKeyPair().privateKey, kKey.publicKey}},
        {"another key's point", {kKey.privateKey, platform::GenerateEcdsaKeyPair().publicKey}},
        {"a point off the curve", {kKey.privateKey, EcdsaPublicKey{}}},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(platform::SignEcdsa(c.key, "abc", 3), platform::CryptoError) << c.what;
    }
}

}  // namespace
