// Whether the signer of a signed file is the trusted publisher.
#pragma once

#include <string>

namespace updater {

// True when `trustedPublisher` names the signer: either the signer certificate's subject
// common name, compared exactly, or its SHA-256 thumbprint as 64 hexadecimal digits in any
// case (spaces and colons between them allowed, as certificate viewers show them).
bool SignerMatches(const std::string& trustedPublisher, const std::string& commonName,
                   const std::string& sha256Thumbprint);

}  // namespace updater
