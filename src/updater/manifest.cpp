#include "updater/manifest.h"

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/profile.h"

namespace updater {
namespace {

constexpr const char* kSection = "Version";
constexpr std::size_t kNameListBufferSize = 16384;
constexpr std::size_t kValueBufferSize = 2048;

void EnsureDirectory(const std::string& path) {
    if (!platform::IsDirectory(path)) platform::CreateDirectoryQuietly(path);
}

}  // namespace

std::string DataDirectoryPath() { return platform::GetEnvironmentText("AppData") + "\\Calvenor\\"; }

void PrepareDataDirectory(const std::string& dataDirectory) {
    EnsureDirectory(dataDirectory);
    EnsureDirectory(dataDirectory + "pixmap\\");
}

Manifest::Manifest(std::string path) : path_(std::move(path)) {}

std::vector<std::string> Manifest::EntryNames() const {
    return platform::ReadProfileEntryNames(path_, kSection, kNameListBufferSize);
}

std::string Manifest::Version(const std::string& name, const std::string& fallback) const {
    return platform::ReadProfileString(path_, kSection, name, fallback, kValueBufferSize);
}

std::optional<std::string> Manifest::FindVersion(const std::string& name) const {
    // The profile service answers a missing entry with the fallback: two different fallbacks
    // tell a missing entry from one that holds either of them.
    const std::string version = Version(name, "0.0000");
    if (version != Version(name, "")) return std::nullopt;
    return version;
}

void Manifest::SetVersion(const std::string& name,
                          const std::optional<std::string>& version) const {
    platform::WriteProfileEntry(path_, kSection, name, version);
}

Manifests::Manifests(const std::string& dataDirectory)
    : dataDirectory_(dataDirectory),
      new_(dataDirectory + kNewManifestName),
      installed_(dataDirectory + kInstalledManifestName) {}

bool Manifests::EntryIsStale(const std::string& name) const {
    if (!platform::IsFile(dataDirectory_ + name)) return true;
    return new_.Version(name, "0.0000") != installed_.Version(name, "");
}

void Manifests::KeepInstalledVersion(const std::string& name) const {
    new_.SetVersion(name, installed_.FindVersion(name));
}

void RotateManifests(const std::string& dataDirectory) {
    platform::ReplaceFileAtomically(dataDirectory + kNewManifestName,
                                    dataDirectory + kInstalledManifestName);
}

}  // namespace updater
