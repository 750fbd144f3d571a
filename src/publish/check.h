// calvenor-publish --check: fetches a published release from its server exactly as the launcher
// does (its HTTP client and requests) and checks that a player would install exactly it: the
// manifest, and every entry's body against its digest and its size. Nothing is written to disk.
#pragma once

#include <optional>
#include <string>

namespace publish {

struct CheckOptions {
    // The server's release folder: "http://HOST[:PORT]" + updater::kServerFolder.
    std::string url;
    // A release key file whose public half checks the manifest's signature and expiry.
    std::optional<std::string> releaseKey;
    // The same as a public key's text (updater::PublicKeyText).
    std::optional<std::string> publicKey;
};

// Checks the release at options.url and writes the report to standard output: every entry a
// player could not install, with what the server answered (status, Content-Encoding,
// Location). Returns the program's exit code: 0 when a player would install exactly the
// release; 1 when not, or when the key or the address cannot be used.
int Check(const CheckOptions& options);

}  // namespace publish
