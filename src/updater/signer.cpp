#include "updater/signer.h"

#include <cctype>

namespace updater {
namespace {

// The 64 hex digits of a thumbprint in lower case, or "" when `text` is not one.
std::string NormalizedThumbprint(const std::string& text) {
    std::string digits;
    for (const char c : text) {
        if (c == ' ' || c == ':') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return digits.size() == 64 ? digits : std::string();
}

}  // namespace

bool SignerMatches(const std::string& trustedPublisher, const std::string& commonName,
                   const std::string& sha256Thumbprint) {
    const std::string trustedThumbprint = NormalizedThumbprint(trustedPublisher);
    if (!trustedThumbprint.empty()) {
        return trustedThumbprint == NormalizedThumbprint(sha256Thumbprint);
    }
    return !trustedPublisher.empty() && trustedPublisher == commonName;
}

}  // namespace updater
