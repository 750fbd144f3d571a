// Publishing a release to an update server's document root: every changed file first, each
// by a temporary name renamed into place, then the manifest (updater::kNewManifestName) the same
// way, so a player never reads a manifest that names content not yet in place. The manifest
// gives each entry's digest (section "Version") and size (section "Size"); with a release key it
// is also numbered, given an expiry time and signed (updater/signed_manifest.h).
#pragma once

#include <optional>
#include <string>

namespace publish {

// How long a signed release may be installed when the publisher does not say, and the longest
// it may be given, in days.
inline constexpr int kDefaultExpiryDays = 90;
inline constexpr int kLongestExpiryDays = 3650;

struct Options {
    std::string publisher;                // the signer the main application must carry
    std::optional<std::string> previous;  // an earlier release's manifest to compare with
    std::string releaseFolder;
    std::string serverRoot;
    std::optional<std::string> releaseKey;   // the key file to sign the manifest with
    std::optional<std::string> expiresDays;  // days until a signed release expires, as given
    // How many of the last releases published keep their content paths and chunk indexes, as
    // given; without it none is removed.
    std::optional<std::string> keepReleases;
};

// Checks the release, publishes it under serverRoot + updater::kServerFolder, each file at the
// path the launcher asks for it by (updater::EntryRequestPath), and writes the report to
// standard output. Returns the program's exit code: 0 when published; 1 when the release is
// refused or cannot be read, the key file cannot be read or is not a release key, or the days
// are not a whole number from 1 to kLongestExpiryDays (the refusals go to standard error, and
// nothing under serverRoot has been written), or when writing failed (the manifest on the
// server is then the earlier one).
int Publish(const Options& options);

}  // namespace publish
