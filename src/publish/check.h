// calvenor-publish --check: fetches a published release from its server as each kind of
// launcher does (its HTTP client and requests) and checks that a player would install exactly
// it: the manifest and every entry's fixed path whole, against its digest and its size (what
// launchers with TRANSFER_CONNECTIONS 0 fetch); each distinct content's content path, and each
// chunk index by the launcher's own verdict (what launchers above 0 fetch); and the launcher of
// section Launcher. A content path is asked for its first bytes only, as a patch asks for a
// piece, and compared with those of the fixed path just checked: the two are one file on a
// server the publisher wrote, so the release travels about once and not twice. With the server
// root it was published to, the fixed paths are probed the same way against the files there,
// and the release does not travel at all. Nothing is written to disk.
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
    // The server root the release was published to on this machine: an entry whose content is
    // there, named by its digest and of its size, has its fixed path asked for its first bytes
    // only, and not fetched whole.
    std::optional<std::string> serverRoot;
};

// Checks the release at options.url and writes the report to standard output: every entry a
// player could not install, with what the server answered (status, Content-Encoding,
// Location). Returns the program's exit code: 0 when a player would install exactly the
// release; 1 when not, or when the key or the address cannot be used.
int Check(const CheckOptions& options);

}  // namespace publish
