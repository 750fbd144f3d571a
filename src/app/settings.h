// The settings fixed for a build.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/ecdsa.h"
#include "updater/contract/version_resource.h"
#include "updater/limits.h"

struct Settings {
    std::string updateHost;        // host name of the update server, optionally with ":port"
    std::string launchWord;        // second argument handed to the main application
    std::string trustedPublisher;  // signer the main application must carry
    // RELEASE_KEYS: none, or the keys of which one must have signed a manifest for it to be used.
    std::vector<platform::EcdsaPublicKey> releaseKeys;
    // TRANSFER_CONNECTIONS: 0, or how many transfers run at once over kept connections (1 to 8).
    int transferConnections = 0;
    // LAUNCHER_VERSION: this program's own version, as its version resource gives it.
    updater::ProgramVersion launcherVersion;
    // SELF_UPDATE: a newer launcher of the publisher's, found in the data directory, is handed
    // over to.
    bool selfUpdate = false;
    // The stall limit of every transfer: kStallTimeout, but shorter in the test-only launchers
    // that wait it out.
    int stallTimeoutMs = static_cast<int>(updater::kStallTimeout.count());
};

// The build's settings. A non-empty CALVENOR_UPDATE_HOST or CALVENOR_LAUNCH_WORD in the
// environment overrides the first two, so a local server on any port can stand in for the
// update server. The trusted publisher and the release keys can never be changed at run time:
// they are what keeps a tampered main application or release from being installed. Throws
// std::invalid_argument, with a message that names the variable, when CALVENOR_UPDATE_HOST breaks
// the rule the build's own host is held to (updater/http/host.h), or when the built-in release keys
// are not a list of keys.
Settings LoadSettings();

// The keys of a RELEASE_KEYS text: empty, or "p256:" and 128 hexadecimal digits for each key,
// separated by commas. Throws std::invalid_argument, with a message that names the setting, for
// any other text.
std::vector<platform::EcdsaPublicKey> ReleaseKeys(std::string_view setting);
