#include "app/settings.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "build_settings.h"
#include "scoped_environment.h"

namespace {

TEST(SettingsTest, EnvironmentOverridesHostAndLaunchWordButNeverThePublisher) {
    {
        const ScopedEnvironment host("CALVENOR_UPDATE_HOST", "");
        const ScopedEnvironment word("CALVENOR_LAUNCH_WORD", std::nullopt);
        const ScopedEnvironment publisher("CALVENOR_TRUSTED_PUBLISHER", "Mallory");
        const Settings builtIn = LoadSettings();
        EXPECT_EQ(builtIn.updateHost, CALVENOR_BUILD_UPDATE_HOST);
        EXPECT_EQ(builtIn.launchWord, CALVENOR_BUILD_LAUNCH_WORD);
        EXPECT_EQ(builtIn.trustedPublisher, CALVENOR_BUILD_TRUSTED_PUBLISHER);
    }
    for (const char* host : {"127.0.0.1:8123", "[::1]:8080", "mirror.example"}) {
        const ScopedEnvironment overrideHost("CALVENOR_UPDATE_HOST", host);
        const ScopedEnvironment word("CALVENOR_LAUNCH_WORD", "abcdefghi");
        const ScopedEnvironment publisher("CALVENOR_TRUSTED_PUBLISHER", "Mallory");
        const Settings overridden = LoadSettings();
        EXPECT_EQ(overridden.updateHost, host);
        EXPECT_EQ(overridden.launchWord, "abcdefghi");
        EXPECT_EQ(overridden.trustedPublisher, CALVENOR_BUILD_TRUSTED_PUBLISHER);
    }
}

// The override is held to the build setting's rule; the message names the variable and shows
// the value, control bytes written out.
TEST(SettingsTest, AnUpdateHostOverrideOutsideTheRuleIsRefused) {
    struct Case {
        const char* host;
        const char* shown;
    };
    for (const Case& c :
         {Case{"evil example", "\"evil example\""}, Case{"user@host", "\"user@host\""},
          Case{"h:0", "\"h:0\""}, Case{"a..b", "\"a..b\""}, Case{"h\r", "\"h\\x0D\""},
          Case{"h\x7f", "\"h\\x7F\""}}) {
        const ScopedEnvironment host("CALVENOR_UPDATE_HOST", c.host);
        try {
            LoadSettings();
            ADD_FAILURE() << c.shown << " accepted";
        } catch (const std::invalid_argument& refused) {
            const std::string message = refused.what();
            EXPECT_EQ(message.find("CALVENOR_UPDATE_HOST must be"), 0u) << message;
            EXPECT_NE(message.find(std::string("got ") + c.shown), std::string::npos) << message;
        }
    }
}

}  // namespace
