// The Authenticode signature of an executable and who made it.
#pragma once

#include <stdexcept>
#include <string>

namespace platform {

// The certificate that signed a file, in the two forms a trusted publisher may take
// (updater::SignerMatches): its subject's common name (UTF-8) and its SHA-256 thumbprint (64 lowercase
// hexadecimal digits).
struct Signer {
    std::string commonName;
    std::string sha256Thumbprint;
};

// Why a file has no valid, trusted signature: it is not signed, it changed after it was
// signed, or its certificate does not lead to a trusted root.
class SignatureError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The signer of the executable at `path` (UTF-8, as platform::Utf8Path takes it), whose
// Authenticode signature must match its bytes and lead to a root the system trusts. On Windows this
// is the very check the launcher makes before it starts the main application (WinVerifyTrust). On
// Linux osslsigncode verifies the signature against the system's roots, or against those in the
// file that SSL_CERT_FILE names (OpenSSL's convention), and OpenSSL's libcrypto reads the signer
// from it. Throws SignatureError with the reason, or FileError when the file cannot be read.
Signer VerifiedSigner(const std::string& path);

}  // namespace platform
