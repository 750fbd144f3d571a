// The three settings fixed for a build.
#pragma once

#include <string>

struct Settings {
    std::string updateHost;        // host name of the update server, optionally with ":port"
    std::string launchWord;        // second argument handed to the main application
    std::string trustedPublisher;  // signer the main application must carry
};

// The build's settings. A non-empty CALVENOR_UPDATE_HOST or CALVENOR_LAUNCH_WORD in the
// environment overrides the first two, so a local server on any port can stand in for the
// update server. The trusted publisher can never be changed at run time: it is what keeps a
// tampered main application from being started. Throws std::invalid_argument, with a message
// that names the variable, when CALVENOR_UPDATE_HOST breaks the rule the build's own host is
// held to (updater/http/host.h).
Settings LoadSettings();
