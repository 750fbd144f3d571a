// A release as the publisher laid it out: the files of a player's data directory, checked
// against what the launcher can fetch and start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "updater/contract/version_resource.h"

namespace publish {

// The longest data directory a player has: the one of a Windows user name of 20 characters, the
// longest Windows allows. A name whose path fits after it fits for every player.
extern const std::string kLongestDataDirectory;

// One file of the release.
struct ReleaseFile {
    std::string path;         // where it is read from (UTF-8, platform::Utf8Path)
    std::string entryName;    // its manifest entry name: code page 950, "\" between folders
    std::string displayName;  // the same name in UTF-8, for messages
    std::string requestPath;  // its path below the server's document root, as the launcher asks
                              // for it (updater::EntryRequestPath), in code page 950
    bool isMainApplication = false;
};

// A file the release may not hold, and why.
struct Refusal {
    std::string name;  // UTF-8, "\" between folders
    std::string reason;
};

struct Release {
    std::vector<ReleaseFile> files;  // in manifest order: by entry name, the main application last
    std::vector<Refusal> refusals;   // empty when the release can be published
};

// Reads the release folder and checks every name in it: names the launcher would skip or that
// code page 950 cannot hold, names a web server does not serve as the launcher asks for them,
// names that differ only in letter case, files in a folder other than the top and the picture
// folder, and a main application that is missing or not signed by `publisher` (the launcher's
// TRUSTED_PUBLISHER forms and comparison). Throws platform::FileError when the folder cannot
// be read.
Release ReadRelease(const std::string& folder, const std::string& publisher);

// The version of the launcher at `path` (UTF-8), from its version resource, when it may be added
// to a release: a program of at most updater::kLongestLauncher bytes with a version resource,
// signed by `publisher` as the main application must be. Throws std::runtime_error with the
// reason for any other file, and platform::FileError when it cannot be read.
updater::ProgramVersion ReadLauncherVersion(const std::string& path, const std::string& publisher);

}  // namespace publish
