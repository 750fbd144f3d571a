#include "updater/contract/signer.h"

#include <array>
#include <cstdint>
#include <optional>

#include "text/hex.h"

namespace updater {
namespace {

using Thumbprint = std::array<std::uint8_t, 32>;

// The 32 bytes of a SHA-256 thumbprint written as 64 hex digits, the spaces and colons that
// certificate viewers put between them left out; none when `text` is not one.
std::optional<Thumbprint> ReadThumbprint(const std::string& text) {
    std::string digits;
    for (const char c : text) {
        if (c != ' ' && c != ':') digits += c;
    }
    return hex::ReadBytes<32>(digits);
}

}  // namespace

bool SignerMatches(const std::string& trustedPublisher, const std::string& commonName,
                   const std::string& sha256Thumbprint) {
    if (const std::optional<Thumbprint> trusted = ReadThumbprint(trustedPublisher)) {
        return trusted == ReadThumbprint(sha256Thumbprint);
    }
    return !trustedPublisher.empty() && trustedPublisher == commonName;
}

}  // namespace updater
