// Fuzzes the reader of signed manifests, with whole manifest files as the network delivers them.
// Properties: no crash or undefined behaviour; a file that splits is exactly its covered bytes
// followed by the signature section of its signature, so nothing can stand after the section;
// the same bytes signed by the tool's own signing split back into those bytes and that signature,
// verify, and read the same release facts as the bytes alone (the signature section changes
// nothing that is read); a release accepted gives every entry its digest and its size, so that
// no body of it can grow without limit; the manifest file's reader, with a limit taken from the
// input, answers the whole file when it fits the limit and nothing when it does not; an expiry time
// that reads back is written the same.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "ini/ini_file.h"
#include "updater/contract/signed_manifest.h"
#include "updater/limits.h"
#include "updater/state/manifest.h"

namespace {

// One key for the whole run: signing is what the tool does, and it is not what is fuzzed.
const platform::EcdsaKeyPair& Key() {
    static const platform::EcdsaKeyPair key = platform::GenerateEcdsaKeyPair();
    return key;
}

// A file of this run for the manifest file's reader, removed when the run ends.
class ScratchFile {
  public:
    ScratchFile()
        : path_(platform::Utf8Path((std::filesystem::temp_directory_path() /
                                    ("signed_manifest_fuzz-" + std::to_string(::getpid()) + ".ini"))
                                       .string())) {}
    ~ScratchFile() { platform::RemoveFileQuietly(path_); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const platform::FilePath& Path() const { return path_; }

  private:
    platform::FilePath path_;
};

void CheckBoundedRead(const std::string& file) {
    static const ScratchFile scratch;
    {
        std::ofstream out(scratch.Path().Text(), std::ios::binary | std::ios::trunc);
        out.write(file.data(), static_cast<std::streamsize>(file.size()));
    }
    // A limit around the file's length: below it, at it and beyond it.
    const std::uint64_t limit =
        file.empty() ? 0 : static_cast<unsigned char>(file[0]) % (file.size() + 2);
    const std::optional<std::string> read = updater::ReadManifestFile(scratch.Path(), limit);
    if (file.size() <= limit) {
        Check(read == file, "a manifest within the limit is read whole");
    } else {
        Check(!read, "a manifest beyond the limit is not taken");
    }
}

bool SameFacts(const updater::ReleaseFacts& a, const updater::ReleaseFacts& b) {
    return a.number == b.number && a.expires == b.expires;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string file(reinterpret_cast<const char*>(data), size);

    if (const auto split = updater::SplitSignedManifest(file)) {
        Check(std::string(split->covered) + updater::SignatureSection(split->signatures) == file,
              "a signed file is its covered bytes and its signature section, nothing more");
        Check(!split->signatures.empty() && split->signatures.size() <= updater::kMostSignatures,
              "a signature section holds one to the most signatures");
    }
    updater::ReadReleaseFacts(file);

    // The file as the bytes a publisher signs: they must come back whole.
    std::string covered = file;
    if (!covered.empty() && covered.back() != '\n') covered += "\r\n";
    const platform::EcdsaSignature signature =
        platform::SignEcdsa(Key(), covered.data(), covered.size());
    const std::string signedFile = covered + updater::SignatureSection({signature});
    const auto split = updater::SplitSignedManifest(signedFile);
    Check(split && split->covered == covered &&
              split->signatures == std::vector<platform::EcdsaSignature>{signature},
          "a signed manifest splits into what was signed and its signature");
    Check(platform::VerifyEcdsa(Key().publicKey, split->covered.data(), split->covered.size(),
                                split->signatures.front()),
          "what was signed verifies");
    Check(SameFacts(updater::ReadReleaseFacts(signedFile), updater::ReadReleaseFacts(covered)),
          "the signature section changes no release fact");

    // A release accepted names the digest and the size of every entry.
    if (updater::CheckRelease(signedFile, {Key().publicKey}, 0, updater::SystemTime()) ==
        updater::ReleaseCheck::Accepted) {
        const ini::IniFile manifest(covered);
        for (const auto& [name, version] : manifest.Entries(updater::kManifestSection)) {
            Check(updater::ContentDigestOf(version).has_value(), "an accepted entry has a digest");
            Check(updater::ParseWholeNumber(manifest.Value(updater::kSizeSection, name, ""))
                      .has_value(),
                  "an accepted entry has a size");
        }
    }
    CheckBoundedRead(file);

    if (const auto expires = updater::ParseExpiry(file)) {
        Check(updater::ExpiryText(*expires) == file, "an expiry time is written as it was read");
    }
    if (const auto keys = updater::ParsePublicKeyList(file)) {
        for (const platform::EcdsaPublicKey& key : *keys) {
            Check(updater::ParsePublicKey(updater::PublicKeyText(key)) == key,
                  "a key's text reads back as the key");
        }
    }
    return 0;
}
