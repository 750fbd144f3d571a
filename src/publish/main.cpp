// calvenor-publish: cuts a release of the main application for the update server.
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/ecdsa.h"
#include "publish/check.h"
#include "publish/publish.h"
#include "publish/release_key.h"
#include "publish/release_record.h"
#include "updater/contract/server_layout.h"
#include "updater/contract/signed_manifest.h"
#include "updater/limits.h"

namespace {

// Turns the command line into one of three jobs (publishing a release, making a release key,
// checking a published release) and ends with that job's exit code. ParseArguments first gathers
// options and operands and then settles the job, so a combination that does not fit is refused
// before any file or server is touched. The result travels in a Command, whose kind tells main
// which function to call. Wrong usage travels as a UsageError and ends in exit code 2 with the
// usage text; other failures that reach main as standard exceptions end in 1.
const std::string kUsage =
    std::string(
        "Usage: calvenor-publish --publisher SIGNER [--release-key KEY_FILE ... [--expires DAYS]]\n"
        "                        [--launcher FILE] [--previous MANIFEST] [--keep-releases N]\n"
        "                        RELEASE_DIR SERVER_ROOT\n"
        "       calvenor-publish --new-release-key KEY_FILE\n"
        "       calvenor-publish --check URL [--server-root SERVER_ROOT]\n"
        "                        [--release-key KEY_FILE | --public-key KEY]\n"
        "\n"
        "Publishes the files of RELEASE_DIR, laid out as a player's data directory, under\n"
        "SERVER_ROOT") +
    updater::kServerFolder + " with the manifest " + updater::kNewManifestName +
    ", written last.\n"
    "  --publisher SIGNER   the signer " +
    updater::kMainApplicationName +
    " must carry, as the launcher's\n"
    "                       TRUSTED_PUBLISHER: the certificate's common name or its\n"
    "                       SHA-256 thumbprint\n"
    "  --release-key KEY_FILE  signs the manifest with this release key, numbered one above\n"
    "                       the earlier release's; given again, with each key (a launcher\n"
    "                       takes the manifest when any of its keys verifies one)\n"
    "  --expires DAYS       a signed release expires DAYS (1 to 3650) from now; default 90\n"
    "  --launcher FILE      adds this launcher (signed by SIGNER, with a version resource) to\n"
    "                       the signed release, for the launchers built with SELF_UPDATE\n"
    "  --previous MANIFEST  the manifest of the release players have now, to report what\n"
    "                       they will fetch and number the release (default: the one already\n"
    "                       under SERVER_ROOT)\n"
    "  --keep-releases N    removes the content paths and chunk indexes of " +
    updater::kContentFolder +
    "\n"
    "                       that none of the last N releases published names, nor any\n"
    "                       release replaced in the last " +
    std::to_string(publish::kReplacedReleaseKept.count() / 24) +
    " days\n"
    "  --new-release-key KEY_FILE  makes a release key, writes it to the new file KEY_FILE\n"
    "                       (readable by its owner only) and prints its public key, the\n"
    "                       form RELEASE_KEYS takes\n"
    "  --check URL          fetches the release at URL (http://HOST[:PORT]" +
    updater::kServerFolder +
    ") as the\n"
    "                       launcher does and reports every entry a player could not\n"
    "                       install; with a key, checks the signature and expiry too\n"
    "  --public-key KEY     the public key to check with, as --new-release-key prints it\n"
    "  --server-root SERVER_ROOT  the server root the release was published to here: each\n"
    "                       file whose content is there is asked for its first bytes, not\n"
    "                       fetched whole\n"
    "Exit codes: 0 published, key made, or release checked whole; 1 refused or failed;\n"
    "2 wrong usage.\n";

// Deliberately simple and not derived from std::exception: main tells wrong usage from a failed
// job by this type alone, so throwing a standard exception for a bad option would change the exit
// code from 2 to 1 and drop the usage text.
struct UsageError {
    std::string message;
};

// The value of an option given as "--name VALUE" or "--name=VALUE" at `arguments[i]`, or none
// when the argument is not that option.
std::optional<std::string> OptionValue(const std::vector<std::string>& arguments, std::size_t& i,
                                       const std::string& name) {
    const std::string& argument = arguments[i];
    // The "=" is part of the match, so an option whose name merely begins with another's is not
    // mistaken for it. For "--expires=30" the name has 9 characters and the value starts at 10,
    // giving "30"; "--expires=" gives an empty value, not none.
    if (argument.rfind(name + "=", 0) == 0) return argument.substr(name.size() + 1);
    if (argument != name) return std::nullopt;
    // Moves the caller's index on to the value, so the caller's loop does not read it again as an
    // argument. The value is taken as it stands, even when it begins with "-".
    if (++i == arguments.size()) throw UsageError{name + " needs a value"};
    return arguments[i];
}

// An option given with an empty value counts as given, so a second one is refused even then, as is
// a repeat of the same value.
void SetOnce(std::optional<std::string>& option, std::string value, const std::string& name) {
    if (option) throw UsageError{name + " is given twice"};
    option = std::move(value);
}

// What the command line asks for.
struct Command {
    // Publish is the default because it has no option of its own that selects it. Of the fields
    // below, only the one belonging to this kind is filled in.
    enum class Kind { Publish, NewReleaseKey, Check } kind = Kind::Publish;
    publish::Options publish;
    std::string keyFile;  // for NewReleaseKey
    publish::CheckOptions check;
};

// Throws UsageError for a command line it cannot accept. Number texts are passed on unread:
// "--expires 0" with a release key gets through here and is refused by publish::Publish, so it
// ends in exit code 1, not 2.
Command ParseArguments(const std::vector<std::string>& arguments) {
    std::optional<std::string> publisher;
    std::optional<std::string> previous;
    std::vector<std::string> releaseKeys;
    std::optional<std::string> expires;
    std::optional<std::string> newReleaseKey;
    std::optional<std::string> check;
    std::optional<std::string> publicKey;
    std::optional<std::string> keepReleases;
    std::optional<std::string> launcher;
    std::optional<std::string> serverRoot;
    std::vector<std::string> operands;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // An empty argument is kept as an operand so that the checks on operands below can refuse
        // it; "-" alone is an operand too.
        if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
            operands.push_back(argument);
        } else if (argument == "--") {
            // Lets a folder whose name begins with "-" be given after "--". A second "--" is then
            // an operand itself.
            optionsEnded = true;
        } else if (auto value = OptionValue(arguments, i, "--publisher")) {
            SetOnce(publisher, std::move(*value), "--publisher");
        } else if (auto value = OptionValue(arguments, i, "--previous")) {
            SetOnce(previous, std::move(*value), "--previous");
        } else if (auto value = OptionValue(arguments, i, "--release-key")) {
            if (value->empty()) throw UsageError{"--release-key needs a key file"};
            // Repeats are collected and not refused, since the manifest gets one signature for
            // each key, in this order.
            releaseKeys.push_back(std::move(*value));
        } else if (auto value = OptionValue(arguments, i, "--expires")) {
            SetOnce(expires, std::move(*value), "--expires");
        } else if (auto value = OptionValue(arguments, i, "--launcher")) {
            SetOnce(launcher, std::move(*value), "--launcher");
        } else if (auto value = OptionValue(arguments, i, "--keep-releases")) {
            SetOnce(keepReleases, std::move(*value), "--keep-releases");
        } else if (auto value = OptionValue(arguments, i, "--new-release-key")) {
            SetOnce(newReleaseKey, std::move(*value), "--new-release-key");
        } else if (auto value = OptionValue(arguments, i, "--check")) {
            SetOnce(check, std::move(*value), "--check");
        } else if (auto value = OptionValue(arguments, i, "--public-key")) {
            SetOnce(publicKey, std::move(*value), "--public-key");
        } else if (auto value = OptionValue(arguments, i, "--server-root")) {
            if (value->empty()) throw UsageError{"--server-root needs a folder"};
            SetOnce(serverRoot, std::move(*value), "--server-root");
        } else {
            // Also reached by "--help" beside other arguments, because main answers it only when
            // it stands alone.
            throw UsageError{"unknown option " + argument};
        }
    }
    // Each key adds a signature to the manifest, so the count is limited here, before any key file
    // is read.
    if (releaseKeys.size() > updater::kMostSignatures) {
        throw UsageError{"--release-key is given more often than a manifest holds signatures (" +
                         std::to_string(updater::kMostSignatures) + ")"};
    }
    Command command;
    if (newReleaseKey) {
        if (newReleaseKey->empty()) throw UsageError{"--new-release-key needs a key file"};
        if (publisher || previous || !releaseKeys.empty() || expires || check || publicKey ||
            keepReleases || !operands.empty()) {
            throw UsageError{"--new-release-key KEY_FILE takes nothing else"};
        }
        command.kind = Command::Kind::NewReleaseKey;
        command.keyFile = *newReleaseKey;
        return command;
    }
    if (check) {
        if (publisher || previous || expires || keepReleases || launcher || !operands.empty()) {
            throw UsageError{
                "--check URL takes only --server-root and --release-key or --public-key"};
        }
        // Having neither key is allowed: the release is then checked without its signature and
        // expiry.
        if (releaseKeys.size() > 1 || (!releaseKeys.empty() && publicKey)) {
            throw UsageError{"--check takes one --release-key or --public-key"};
        }
        command.kind = Command::Kind::Check;
        // Filled by position, in the order of the fields of CheckOptions. The last three have the
        // same type, so a swap would compile and go unnoticed.
        command.check = {
            *check,
            releaseKeys.empty() ? std::nullopt : std::optional<std::string>(releaseKeys.front()),
            publicKey, serverRoot};
        return command;
    }
    // From here on the job is publishing. Options that only serve a check are refused, not
    // silently ignored.
    if (publicKey) throw UsageError{"--public-key is for --check"};
    if (serverRoot) throw UsageError{"--server-root is for --check"};
    if (!publisher || publisher->empty()) throw UsageError{"--publisher SIGNER is required"};
    if (previous && previous->empty()) throw UsageError{"--previous needs a manifest"};
    if (expires && releaseKeys.empty()) {
        throw UsageError{"--expires is for a release signed with --release-key"};
    }
    if (launcher && (launcher->empty() || releaseKeys.empty())) {
        throw UsageError{"--launcher FILE is for a release signed with --release-key"};
    }
    // Server paths are made by appending to SERVER_ROOT, so an empty one would leave them outside
    // any chosen folder.
    if (operands.size() != 2 || operands[0].empty() || operands[1].empty()) {
        throw UsageError{"RELEASE_DIR and SERVER_ROOT are required, and nothing else"};
    }
    // Also by position: RELEASE_DIR comes before SERVER_ROOT, and both are plain strings, so the
    // compiler would not catch an exchange.
    command.publish = {*publisher,  previous, operands[0],  operands[1],
                       releaseKeys, expires,  keepReleases, launcher};
    return command;
}

// Makes a release key: the private key into the new file `keyFile`, the public key on standard
// output.
int NewReleaseKey(const std::string& keyFile) {
    // The key file comes first: if writing it throws, no public key is printed that lacks its
    // private half on disk.
    const platform::EcdsaKeyPair key = publish::WriteNewReleaseKey(keyFile);
    platform::WriteOutput(updater::PublicKeyText(key.publicKey) + "\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments = platform::ProgramArguments(argc, argv);
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
        platform::WriteOutput(kUsage);
        return 0;
    }
    try {
        const Command command = ParseArguments(arguments);
        switch (command.kind) {
            case Command::Kind::NewReleaseKey:
                return NewReleaseKey(command.keyFile);
            case Command::Kind::Check:
                return publish::Check(command.check);
            case Command::Kind::Publish:
                // Leaves the switch for the call below it, so that main has a return on the path
                // after the switch too.
                break;
        }
        return publish::Publish(command.publish);
    } catch (const UsageError& error) {
        // Goes to standard error, which keeps standard output for results such as a public key
        // that a script may capture.
        platform::WriteError("calvenor-publish: " + error.message + "\n" + kUsage);
        return 2;
    } catch (const std::exception& failure) {
        platform::WriteError(std::string("calvenor-publish: ") + failure.what() + "\n");
        return 1;
    }
}
