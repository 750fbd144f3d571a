// Publishing a release to an update server's document root: every changed file first, each
// by a temporary name renamed into place, then the manifest (updater::kNewManifestName) the same
// way, so a player never reads a manifest that names content not yet in place.
#pragma once

#include <optional>
#include <string>

namespace publish {

struct Options {
    std::string publisher;                // the signer the main application must carry
    std::optional<std::string> previous;  // an earlier release's manifest to compare with
    std::string releaseFolder;
    std::string serverRoot;
};

// Checks the release, publishes it under serverRoot + updater::kServerFolder, each file at the
// path the launcher asks for it by (updater::EntryRequestPath), and writes the report to
// standard output. Returns the program's exit code: 0 when published; 1 when the release is
// refused or cannot be read (the refusals go to standard error, and nothing under serverRoot
// has been written) or when writing failed (the manifest on the server is then the earlier
// one).
int Publish(const Options& options);

}  // namespace publish
