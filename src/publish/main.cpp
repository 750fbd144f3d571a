// calvenor-publish: cuts a release of the main application for the update server.
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "platform/console.h"
#include "publish/publish.h"
#include "updater/server_layout.h"

namespace {

const std::string kUsage =
    std::string(
        "Usage: calvenor-publish --publisher SIGNER [--previous MANIFEST] RELEASE_DIR SERVER_ROOT\n"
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
    "  --previous MANIFEST  the manifest of the release players have now, to report what\n"
    "                       they will fetch (default: the one already under SERVER_ROOT)\n"
    "Exit codes: 0 published, 1 refused or failed, 2 wrong usage.\n";

struct UsageError {
    std::string message;
};

// The value of an option given as "--name VALUE" or "--name=VALUE" at `arguments[i]`, or none
// when the argument is not that option.
std::optional<std::string> OptionValue(const std::vector<std::string>& arguments, std::size_t& i,
                                       const std::string& name) {
    const std::string& argument = arguments[i];
    if (argument.rfind(name + "=", 0) == 0) return argument.substr(name.size() + 1);
    if (argument != name) return std::nullopt;
    if (++i == arguments.size()) throw UsageError{name + " needs a value"};
    return arguments[i];
}

void SetOnce(std::optional<std::string>& option, std::string value, const std::string& name) {
    if (option) throw UsageError{name + " is given twice"};
    option = std::move(value);
}

publish::Options ParseArguments(const std::vector<std::string>& arguments) {
    std::optional<std::string> publisher;
    std::optional<std::string> previous;
    std::vector<std::string> operands;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
            operands.push_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (auto value = OptionValue(arguments, i, "--publisher")) {
            SetOnce(publisher, std::move(*value), "--publisher");
        } else if (auto value = OptionValue(arguments, i, "--previous")) {
            SetOnce(previous, std::move(*value), "--previous");
        } else {
            throw UsageError{"unknown option " + argument};
        }
    }
    if (!publisher || publisher->empty()) throw UsageError{"--publisher SIGNER is required"};
    if (previous && previous->empty()) throw UsageError{"--previous needs a manifest"};
    if (operands.size() != 2 || operands[0].empty() || operands[1].empty()) {
        throw UsageError{"RELEASE_DIR and SERVER_ROOT are required, and nothing else"};
    }
    return {*publisher, previous, operands[0], operands[1]};
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments = platform::ProgramArguments(argc, argv);
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
        platform::WriteOutput(kUsage);
        return 0;
    }
    try {
        return publish::Publish(ParseArguments(arguments));
    } catch (const UsageError& error) {
        platform::WriteError("calvenor-publish: " + error.message + "\n" + kUsage);
        return 2;
    } catch (const std::exception& failure) {
        platform::WriteError(std::string("calvenor-publish: ") + failure.what() + "\n");
        return 1;
    }
}
