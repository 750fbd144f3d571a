// What the launcher and calvenor-publish agree on: where a release stands on the update server,
// the names of the manifests and how their values read, the main application's name, the one
// folder the data directory has, and the name a body takes while it is fetched. The launcher
// fetches and installs by these; the publisher lays out the server and checks a release by them.
// Change one here and both sides change together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/digest.h"

namespace updater {

// The folder of the update server that holds a release: its manifest and every entry's file.
inline constexpr const char* kServerFolder = "/listen/Calvenor/";

// The release's manifest: on the server, and in the data directory once fetched.
inline constexpr const char* kNewManifestName = "VersionInfo.ini";
// The manifest of the last completed run, in the data directory only.
inline constexpr const char* kInstalledManifestName = "Version.ini";

// The main application, the entry started at the end of every run.
inline constexpr const char* kMainApplicationName = "Calvenor.exe";

// The one subfolder of the data directory, created by the launcher: the only folder an entry's
// file can be in.
inline constexpr const char* kPictureFolder = "pixmap";

// The folder of the data directory that holds the newer launchers fetched from the server, each
// as kLauncherProgramName + "-" + its version + ".exe". No entry can be in it: a name that starts
// with "[" and holds "]" would read as a section header, and is refused.
inline constexpr const char* kLauncherFolder = "[launcher]";
inline constexpr const char* kLauncherProgramName = "Calvenor_System";

// A body is fetched into its file's name + this, beside the file, and replaces the file only
// when it is whole.
inline constexpr const char* kPartialSuffix = ".partial";

// The folder of the update server that holds contents under their SHA-256 digests: the file of
// every entry that has a digest, beside its fixed path, and the chunk index of every large file.
// No entry's path can be in it (an entry's path stays inside kServerFolder), and a path in it
// never changes once written, so that a cache in front of the server may keep it for ever.
inline constexpr const char* kContentFolder = "/listen/Calvenor-content/";

// The path of the content with the SHA-256 digest `sha256` (64 lowercase hexadecimal digits, as
// ContentDigestOf gives them): kContentFolder + the digits.
std::string ContentRequestPath(const std::string& sha256);
// The path of the chunk index of the file with the digest `sha256`: kContentFolder + the digits
// + ".chunks".
std::string ChunkIndexRequestPath(const std::string& sha256);
// The path of the fine index (contract/chunks/fine_index.h) of the file with the digest `sha256`:
// kContentFolder + the digits + ".fine". Unlike the other paths of the content folder, its bytes
// depend on the release before as well: the manifest names them by their digest and size, and a
// launcher that finds other bytes there patches without them.
std::string FineIndexRequestPath(const std::string& sha256);

// The path the launcher asks the server for the file of entry `name` by, and so where the
// publisher stores it below the server's document root: kServerFolder + name as it goes on the
// wire, "\" turned into "/" (the second byte of a double-byte character stays as it is) and cut
// at "#" (http::WirePath). Throws http::TransferError when the name holds a control byte, which
// no request may carry.
std::string EntryRequestPath(const std::string& name);

// What a version that names a content by its digest starts with.
inline constexpr std::string_view kContentDigestPrefix = "sha256:";

// The version that names a content by its SHA-256 digest: "sha256:" and 64 lowercase
// hexadecimal digits.
std::string ContentDigestVersion(const platform::Sha256::Digest& digest);

// The SHA-256 digest that a version of that form (its digits in any case) names, as 64 lowercase
// digits; none for any other version, which is only compared.
std::optional<std::string> ContentDigestOf(const std::string& version);

}  // namespace updater
