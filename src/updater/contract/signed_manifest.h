// Signed releases: the form in which calvenor-publish signs a manifest and the launcher checks it.
// A signed manifest is the manifest's text (sections "Version", "Size" and "Release") followed by
// one last section that holds one or more ECDSA P-256 signatures, each over every byte before the
// section:
//
//   [Signature]
//   p256=<128 lowercase hexadecimal digits: r then s>
//   p256=<...>      (one line for each release key the release is signed with)
//
// so that the launcher still fetches one file and the publisher still renames one file into
// place. Readers of section "Version" are not disturbed by the other sections. A launcher takes
// the manifest when any one of its keys verifies any one of the signatures: a key is rolled over
// by signing with the old and the new key for a while.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ecdsa.h"
#include "updater/contract/manifest_format.h"

namespace updater {

// A release key's public half as the build setting RELEASE_KEYS and `calvenor-publish
// --new-release-key` write it: "p256:" and 128 lowercase hexadecimal digits, X then Y.
std::string PublicKeyText(const platform::EcdsaPublicKey& key);
// The key that such a text names (its digits in any case); none for any other text.
std::optional<platform::EcdsaPublicKey> ParsePublicKey(std::string_view text);
// The keys of a list of such texts separated by commas (no blanks); none when any item is not a
// key. An empty text is an empty list.
std::optional<std::vector<platform::EcdsaPublicKey>> ParsePublicKeyList(std::string_view text);

// The signature section that ends a manifest signed with `signatures` (at least one, at most
// kMostSignatures), one line each in the order given, line ends included.
std::string SignatureSection(const std::vector<platform::EcdsaSignature>& signatures);

// A manifest file split into the bytes its signatures cover and the signatures, in file order.
struct SignedBytes {
    std::string_view covered;
    std::vector<platform::EcdsaSignature> signatures;
};

// Splits `file` (the result looks into it) when it ends with exactly one signature section as
// SignatureSection writes it, of 1 to kMostSignatures lines, standing at the start of a line;
// none when there is no such section, it has more lines, it is not the last thing in the file,
// or anything follows it.
std::optional<SignedBytes> SplitSignedManifest(std::string_view file);

// True when one of the signatures of `file` verifies against one of `keys`.
bool SignedByAnyOf(const SignedBytes& file, const std::vector<platform::EcdsaPublicKey>& keys);

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

// A time in UTC as "YYYY-MM-DDTHH:MM:SSZ".
std::string ExpiryText(SystemTime time);
// The time that such a text names; none for any other text (another form, a day that does not
// exist, a year before 1970 or after 9999).
std::optional<SystemTime> ParseExpiry(std::string_view text);

// What the launcher knows of a manifest's release, read from its sections.
struct ReleaseFacts {
    // "Number" of section "Release"; none when missing or not a whole number.
    std::optional<std::uint64_t> number;
    // "Expires" of section "Release"; none when missing or not in the form above.
    std::optional<SystemTime> expires;
};

// Why a fetched manifest is not installed; Accepted when it is.
enum class ReleaseCheck {
    Accepted,
    TooLong,             // longer than a manifest may be (kManifestSizeLimit)
    NotSigned,           // no signature section, or something after it
    BadSignature,        // no signature verifies against any of the keys
    NoNumber,            // a signed manifest without a release number
    Older,               // its number is lower than the installed manifest's
    NoExpiry,            // a signed manifest without an expiry time
    Expired,             // its expiry time has passed
    EntryWithoutDigest,  // an entry of section "Version" has no "sha256:" value
    EntryWithoutSize     // an entry of section "Version" has no whole number in section "Size"
};

// Checks a fetched manifest's bytes `file` for a launcher built with `keys` (at least one): its
// length, the signature over the covered bytes against each key, then its number against
// `installedNumber` (0 for an installed manifest without one), its expiry against `now`, and
// that every entry of section "Version" names its content by digest and gives its size in
// section "Size": a body then never grows beyond what the release says.
ReleaseCheck CheckRelease(std::string_view file, const std::vector<platform::EcdsaPublicKey>& keys,
                          std::uint64_t installedNumber, SystemTime now);

// The release facts of a manifest's text (signed or not), read with the profile service's rules.
ReleaseFacts ReadReleaseFacts(std::string_view file);

// A short English description of a check's outcome, for calvenor-publish --check.
const char* Describe(ReleaseCheck check);

}  // namespace updater
