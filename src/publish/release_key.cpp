/*
 * Turns a key pair into the key file's text and back, and moves that text to and from disk.
 * Reading goes from ReadReleaseKey through ParseReleaseKey, which splits the text, decodes both
 * halves and then tries the pair out with a signature before handing it over. Writing goes from a
 * fresh pair through ReleaseKeyText into a newly created file. The writer and the parser share the
 * same line prefixes, so a change to one of them makes existing key files unreadable.
 */
#include "publish/release_key.h"

#include <optional>
#include <vector>

#include "platform/files.h"
#include "text/hex.h"
#include "updater/contract/signed_manifest.h"

namespace publish {
namespace {

constexpr std::string_view kFirstLine = "calvenor release key";
constexpr std::string_view kPrivatePrefix = "private=";
constexpr std::string_view kPublicPrefix = "public=";
// What a key pair signs to show that its halves belong together.
constexpr std::string_view kProbe = "calvenor release key probe";

// The lines of `text`, each ending in LF or CRLF (the last one too); none when a line does not.
std::optional<std::vector<std::string_view>> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view line = text.substr(0, end);
        // One CR goes with the LF; a second one stays in the line and makes the later comparison
        // or digit check fail.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool StartsWith(std::string_view text, std::string_view start) {
    // substr stops at the end of a shorter text, so such a text compares unequal instead of
    // throwing.
    return text.substr(0, start.size()) == start;
}

}  // namespace

std::string ReleaseKeyText(const platform::EcdsaKeyPair& key) {
    return std::string(kFirstLine) + "\n" + std::string(kPrivatePrefix) +
           hex::Lower(key.privateKey) + "\n" + std::string(kPublicPrefix) +
           updater::PublicKeyText(key.publicKey) + "\n";
}

platform::EcdsaKeyPair ParseReleaseKey(std::string_view text) {
    const auto lines = Lines(text);
    // The count is tested before any line is indexed: an empty text gives an empty list here, not
    // none.
    if (!lines || lines->size() != 3 || (*lines)[0] != kFirstLine ||
        !StartsWith((*lines)[1], kPrivatePrefix) || !StartsWith((*lines)[2], kPublicPrefix)) {
        throw KeyFileError("it is not a release key file (made by --new-release-key)");
    }
    // The rest of the line must be exactly 64 digits, so a trailing blank makes 65 characters and
    // is refused.
    const auto privateKey = hex::ReadBytes<32>((*lines)[1].substr(kPrivatePrefix.size()));
    const auto publicKey = updater::ParsePublicKey((*lines)[2].substr(kPublicPrefix.size()));
    if (!privateKey || !publicKey) {
        throw KeyFileError("its private or public key is not in the form --new-release-key writes");
    }
    const platform::EcdsaKeyPair key{*privateKey, *publicKey};
    // Stays false both when signing throws and when the signature does not verify, so the two
    // cases share one refusal.
    bool verified = false;
    try {
        const platform::EcdsaSignature probe =
            platform::SignEcdsa(key, kProbe.data(), kProbe.size());
        verified = platform::VerifyEcdsa(key.publicKey, kProbe.data(), kProbe.size(), probe);
    } catch (const platform::CryptoError&) {
        // The system refuses a private key that is out of range or not the public key's.
    }
    if (!verified) {
        throw KeyFileError("its private key does not belong to its public key");
    }
    return key;
}

platform::EcdsaKeyPair ReadReleaseKey(const std::string& path) {
    std::string text;
    try {
        text = platform::ReadFile(platform::Utf8Path(path));
    } catch (const platform::FileError& failure) {
        throw KeyFileError(failure.what());
    }
    try {
        return ParseReleaseKey(text);
    } catch (const KeyFileError& failure) {
        throw KeyFileError("the release key file \"" + path +
                           "\" cannot be used: " + failure.what());
    }
}

platform::EcdsaKeyPair WriteNewReleaseKey(const std::string& path) {
    const platform::EcdsaKeyPair key = platform::GenerateEcdsaKeyPair();
    // The key and its text are complete before the file is created, so a failure to make a key
    // leaves no file behind.
    const std::string text = ReleaseKeyText(key);
    const platform::FilePath file = platform::Utf8Path(path);
    // Opened outside the try block: when the file exists already, the exception passes by the
    // removal below and the existing key is kept.
    platform::OutputFile output(file, platform::OutputFile::Mode::CreateOwnerOnly);
    try {
        output.Write(text.data(), text.size());
        output.Commit();
    } catch (const platform::FileError&) {
        // Closed before the removal, because Windows does not normally delete a file that is still
        // open.
        output.Close();
        platform::RemoveFileQuietly(file);
        throw;
    }
    return key;
}

}  // namespace publish
