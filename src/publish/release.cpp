/*
 * Turns a release folder into a sorted list of files plus a list of reasons why it cannot be
 * published, and separately checks a launcher program and reads its version. ReadRelease walks the
 * folder, tests each name against the launcher's rules, then looks for names that collide, checks
 * the main application's signature and sorts. Problems with a release are gathered as refusals, so
 * one run reports as many as it can, while ReadLauncherVersion throws at the first. Both use
 * SignerProblem to compare a signature with the publisher.
 */
#include "publish/release.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "platform/code_page_950.h"
#include "platform/files.h"
#include "platform/signature.h"
#include "updater/contract/entry_name.h"
#include "updater/contract/server_layout.h"
#include "updater/contract/signer.h"
#include "updater/limits.h"
#include "updater/pass/update_pass.h"

namespace publish {

// The worst case for path length: 9 characters, then 20 for the user name, then 26, which makes 55
// before the entry name begins. A name that fits here also fits for every shorter user name.
const std::string kLongestDataDirectory =
    "C:\\Users\\" + std::string(20, 'u') + "\\AppData\\Roaming\\Calvenor\\";

namespace {

using platform::FileKind;

// Folders deeper than this are not walked: the release may hold files only one level down.
constexpr int kDeepestFolder = 8;

// One file met by the walk. The path opens it on this machine, while the parts are relative to the
// release folder and become the name players see.
struct Found {
    std::string path;
    std::vector<std::string> parts;  // folder names and the file name, UTF-8
};

// {"a", "b.txt"} gives "a\b.txt", and an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& parts) {
    std::string name;
    for (const std::string& part : parts) name += (name.empty() ? "" : "\\") + part;
    return name;
}

// Goes depth first and appends to the caller's two lists. The parts are those of the folder being
// walked, empty for the release folder itself, and are passed by value so that a deeper call
// cannot disturb this one's.
void Walk(const std::string& folder, std::vector<std::string> parts, std::vector<Found>& found,
          std::vector<Refusal>& refusals) {
    std::vector<std::string> names = platform::FolderNames(platform::Utf8Path(folder));
    // Sorting makes the order of files and refusals independent of how the system lists a folder.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        parts.push_back(name);
        switch (platform::KindOf(platform::Utf8Path(path))) {
            case FileKind::File:
                found.push_back({path, parts});
                break;
            case FileKind::Folder:
                // The parts already include this folder, so the eighth level is still walked and a
                // ninth is refused without being opened.
                if (parts.size() > kDeepestFolder) {
                    refusals.push_back({Joined(parts), "folders nest too deep here"});
                } else {
                    Walk(path, parts, found, refusals);
                }
                break;
            // Missing covers a name that was listed but is not found when looked at. It is refused
            // rather than skipped, so the release is not published without it unnoticed.
            case FileKind::Missing:
            case FileKind::Other:
                refusals.push_back({Joined(parts), "it is not an ordinary file or folder"});
                break;
        }
        // Undoes the push above, so the next name in this folder starts from the same parts.
        parts.pop_back();
    }
}

// True when UTF-8 text holds a character of the private-use area U+E000 to U+F8FF.
bool HasPrivateUseCharacter(const std::string& text) {
    // Writing the bound as i + 2 avoids the wraparound that size() - 2 would give for texts
    // shorter than two bytes. Stepping by bytes is enough, because 0xEE and 0xEF never occur
    // inside a UTF-8 character, only at its start.
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
        // U+E000 is EE 80 80 and U+F8FF is EF A3 BF. Lead byte EE therefore lies wholly in the
        // range, while EF does so only up to a second byte of A3: U+F900, EF A4 80, is not
        // matched.
        if (byte(i) == 0xEE || (byte(i) == 0xEF && byte(i + 1) >= 0x80 && byte(i + 1) <= 0xA3)) {
            return true;
        }
    }
    return false;
}

// Why the launcher cannot fetch the file of this name as the release holds it, or "".
std::string NameProblem(const Found& file, const std::string& entryName) {
    // A file directly in the release folder has one part and passes. With two parts the folder
    // must be the picture folder in any letter case, and three or more are refused whatever the
    // folders are called.
    if (file.parts.size() > 2 ||
        (file.parts.size() == 2 &&
         platform::CaseKey(file.parts[0]) != platform::CaseKey(updater::kPictureFolder))) {
        return "it is in the folder \"" + Joined({file.parts.begin(), file.parts.end() - 1}) +
               "\", but the launcher creates only the folder " + updater::kPictureFolder +
               "\\: every player without that folder would get \"" +
               updater::kDownloadFailedMessage + "\" on every run";
    }
    const std::string name = Joined(file.parts);
    for (const std::string& part : file.parts) {
        // Joined puts the same character between parts, so a single file called "a\b" would
        // otherwise be indistinguishable from file b in folder a. The folder test above counts it
        // as one part and lets it through.
        if (part.find('\\') != std::string::npos) {
            return "a name in it holds \"\\\", which Windows and the launcher read as a "
                   "folder separator";
        }
    }
    if (HasPrivateUseCharacter(name)) {
        return "its name has a private-use character, which code page 950 holds only as a "
               "user-defined code that each player's system shows in its own way";
    }
    // ReadRelease passes an empty entry name when the conversion failed. This must come before the
    // tests below, which work on the converted name.
    if (entryName.empty()) {
        return "code page 950, the players' system code page, cannot hold its name";
    }
    // Asked before the launcher's general verdict, so that a name that is too long gets this
    // fuller explanation.
    if (!updater::FitsDataDirectory(entryName, kLongestDataDirectory)) {
        return std::string(
                   "its path would not fit: the launcher opens the file of a name as its "
                   "data directory + the name + \"") +
               updater::kPartialSuffix +
               "\", and for a Windows user name of 20 characters, the "
               "longest Windows allows (\"" +
               kLongestDataDirectory + "\"), that passes the " +
               std::to_string(updater::kLongestPath) +
               " characters Windows opens: players with a long user name could never install it";
    }
    // The launcher's own verdict on the name, as it would read it from the manifest.
    if (const auto problem = updater::EntryNameProblem(entryName, kLongestDataDirectory)) {
        return "the launcher would skip this name: " + *problem;
    }
    // This test and the two after it concern the request for the file, not its name on disk.
    if (name.find(' ') != std::string::npos) {
        return "its name has a space: the launcher sends names as they are, and web servers "
               "refuse a request with a space in its address";
    }
    if (name.find('%') != std::string::npos) {
        return "its name has \"%\": the launcher sends names as they are, and web servers read "
               "\"%\" in an address as the start of an escape";
    }
    if (name.find('#') != std::string::npos) {
        return "its name has \"#\": the launcher does not send the part of an address after "
               "\"#\"";
    }
    return {};
}

// Why the launcher would not start the program at `path` as one of `publisher`'s; nothing when
// it would.
std::string SignerProblem(const std::string& path, const std::string& publisher) {
    // Only signature failures become a returned reason. Any other exception passes through to the
    // caller.
    try {
        const platform::Signer signer = platform::VerifiedSigner(path);
        if (updater::SignerMatches(publisher, signer.commonName, signer.sha256Thumbprint)) {
            return {};
        }
        return "it is signed by \"" + signer.commonName + "\" (SHA-256 thumbprint " +
               signer.sha256Thumbprint + "), not by the publisher given, \"" + publisher +
               "\": the launcher would refuse to start it";
    } catch (const platform::SignatureError& failure) {
        return std::string("the launcher would refuse to start it: ") + failure.what();
    }
}

}  // namespace

// A file refused for its name is left out of the files, but one refused for a letter-case clash or
// its signature stays in them. The list is therefore fit to publish only when there are no
// refusals.
Release ReadRelease(const std::string& folder, const std::string& publisher) {
    Release release;
    std::vector<Found> found;
    Walk(folder, {}, found, release.refusals);

    std::map<std::string, std::vector<std::string>> byCase;
    for (const Found& file : found) {
        ReleaseFile entry;
        entry.path = file.path;
        entry.displayName = Joined(file.parts);
        // An empty entry name marks a failed conversion, which NameProblem reports.
        entry.entryName = platform::Utf8ToCodePage950(entry.displayName).value_or("");
        if (const std::string problem = NameProblem(file, entry.entryName); !problem.empty()) {
            release.refusals.push_back({entry.displayName, problem});
            continue;
        }
        entry.requestPath = updater::EntryRequestPath(entry.entryName);
        entry.isMainApplication = platform::CaseKey(entry.displayName) ==
                                  platform::CaseKey(updater::kMainApplicationName);
        // Files are grouped by a key that ignores letter case, so "Data.bin" and "DATA.BIN" land
        // in one group of two.
        byCase[platform::CaseKey(entry.displayName)].push_back(entry.displayName);
        release.files.push_back(std::move(entry));
    }
    for (const auto& [key, names] : byCase) {
        if (names.size() < 2) continue;
        // Each name of a group gets its own refusal listing the others, so a group of three yields
        // three refusals.
        for (const std::string& name : names) {
            std::string others;
            for (const std::string& other : names) {
                if (other != name) others += (others.empty() ? "\"" : ", \"") + other + "\"";
            }
            release.refusals.push_back(
                {name, "its name differs only in letter case from " + others +
                           ", and players' Windows takes them for one file"});
        }
    }

    const auto main = std::find_if(release.files.begin(), release.files.end(),
                                   [](const ReleaseFile& file) { return file.isMainApplication; });
    if (main == release.files.end()) {
        // The main application may be present yet already refused, for example because it is not
        // an ordinary file. It is then absent from the files, and calling it missing as well would
        // mislead.
        if (std::none_of(release.refusals.begin(), release.refusals.end(), [](const Refusal& r) {
                return platform::CaseKey(r.name) ==
                       platform::CaseKey(updater::kMainApplicationName);
            })) {
            release.refusals.push_back({updater::kMainApplicationName,
                                        "the release has no main application, which the launcher "
                                        "starts at the end of every run"});
        }
    } else if (const std::string problem = SignerProblem(main->path, publisher); !problem.empty()) {
        release.refusals.push_back({main->displayName, problem});
    }

    // Sorting has to wait until the signature check is done, because it moves the elements and the
    // iterator found above could then point at another file.
    std::sort(release.files.begin(), release.files.end(),
              [](const ReleaseFile& a, const ReleaseFile& b) {
                  // When exactly one of the two is the main application, the other goes first,
                  // which puts the main application last. The rest follow in the byte order of
                  // their code page 950 names.
                  if (a.isMainApplication != b.isMainApplication) return b.isMainApplication;
                  return a.entryName < b.entryName;
              });
    return release;
}

// Returns a version only for a file that passes the size, version and signature checks, and throws
// std::runtime_error with the path in its message when one of them fails.
updater::ProgramVersion ReadLauncherVersion(const std::string& path, const std::string& publisher) {
    const platform::FilePath file = platform::Utf8Path(path);
    // The size is tested before the whole file is read into memory. A file of exactly the limit is
    // accepted, and a size that cannot be determined counts as 0 and passes this test.
    if (platform::FileSize(file).value_or(0) > updater::kLongestLauncher) {
        throw std::runtime_error("the launcher \"" + path +
                                 "\" is longer than a launcher can be (" +
                                 std::to_string(updater::kLongestLauncher) + " bytes)");
    }
    const std::optional<updater::ProgramVersion> version =
        updater::ReadVersionResource(platform::ReadFile(file));
    if (!version) {
        throw std::runtime_error(
            "the launcher \"" + path +
            "\" has no version resource: launchers could not tell it is newer");
    }
    const std::string problem = SignerProblem(path, publisher);
    if (!problem.empty()) throw std::runtime_error("the launcher \"" + path + "\": " + problem);
    return *version;
}

}  // namespace publish
