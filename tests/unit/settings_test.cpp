#include "app/settings.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "build_settings.h"
#include "platform/ecdsa.h"
#include "scoped_environment.h"
#include "updater/contract/signed_manifest.h"
#include "updater/limits.h"

namespace {

TEST(SettingsTest, EnvironmentOverridesHostAndLaunchWordButNeverThePublisherOrTheKeys) {
    {
        // An empty host counts as no override. On Windows this removes the variable, elsewhere it
        // stays set but empty; both must give the built-in host.
        const ScopedEnvironment host("CALVENOR_UPDATE_HOST", "");
        const ScopedEnvironment word("CALVENOR_LAUNCH_WORD", std::nullopt);
        const ScopedEnvironment publisher("CALVENOR_TRUSTED_PUBLISHER", "Mallory");
        const Settings builtIn = LoadSettings();
        EXPECT_EQ(builtIn.updateHost, CALVENOR_BUILD_UPDATE_HOST);
        EXPECT_EQ(builtIn.launchWord, CALVENOR_BUILD_LAUNCH_WORD);
        EXPECT_EQ(builtIn.trustedPublisher, CALVENOR_BUILD_TRUSTED_PUBLISHER);
        EXPECT_EQ(builtIn.releaseKeys, ReleaseKeys(CALVENOR_BUILD_RELEASE_KEYS));
    }
    for (const char* host : {"127.0.0.1:8123", "[::1]:8080", "mirror.example"}) {
        const ScopedEnvironment overrideHost("CALVENOR_UPDATE_HOST", host);
        const ScopedEnvironment word("CALVENOR_LAUNCH_WORD", "abcdefghi");
        const ScopedEnvironment publisher("CALVENOR_TRUSTED_PUBLISHER", "Mallory");
        // This text has the form ReleaseKeys() takes, so if the variable were read, the comparison
        // below would show another list, not a parse error.
        const ScopedEnvironment keys("CALVENOR_RELEASE_KEYS", "p256:" + std::string(128, 'a'));
        const Settings overridden = LoadSettings();
        EXPECT_EQ(overridden.updateHost, host);
        EXPECT_EQ(overridden.launchWord, "abcdefghi");
        EXPECT_EQ(overridden.trustedPublisher, CALVENOR_BUILD_TRUSTED_PUBLISHER);
        EXPECT_EQ(overridden.releaseKeys, ReleaseKeys(CALVENOR_BUILD_RELEASE_KEYS));
    }
}

// The program players get waits the compiled stall limit; only the test-only launchers of the
// end-to-end tests are built with a shorter one.
TEST(SettingsTest, TheBuildKeepsTheCompiledStallLimit) {
    EXPECT_EQ(LoadSettings().stallTimeoutMs, updater::kStallTimeout.count());
}

// The override is held to the build setting's rule; the message names the variable and shows
// the value, control bytes written out.
TEST(SettingsTest, AnUpdateHostOverrideOutsideTheRuleIsRefused) {
    struct Case {
        const char* host;
        // The value as the message quotes it: the carriage return in "h\r" comes out as the four
        // characters \x0D.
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

// The release keys setting is read by the key list's own parser: a list of keys is taken, in
// order; anything else is refused with a message that names the setting.
TEST(SettingsTest, ReleaseKeysAreAListOfKeysOrNothing) {
    // Two different keys, so that a list read in the wrong order fails the comparison.
    const platform::EcdsaPublicKey first = platform::GenerateEcdsaKeyPair().publicKey;
    const platform::EcdsaPublicKey second = platform::GenerateEcdsaKeyPair().publicKey;
    const std::string a = updater::PublicKeyText(first);
    const std::string b = updater::PublicKeyText(second);
    EXPECT_EQ(ReleaseKeys(""), std::vector<platform::EcdsaPublicKey>{});
    EXPECT_EQ(ReleaseKeys(a + "," + b), (std::vector<platform::EcdsaPublicKey>{first, second}));
    // Each text breaks a good list in one way: an empty element at either end, a blank after the
    // comma, 127 digits in place of 128, a capital P, or digits that are not hexadecimal.
    for (const std::string& refused :
         {a + ",", "," + a, a + ", " + b, a.substr(0, a.size() - 1), "P256" + a.substr(4),
          a + "," + "p256:" + std::string(128, 'g')}) {
        try {
            ReleaseKeys(refused);
            ADD_FAILURE() << refused << " accepted";
        } catch (const std::invalid_argument& failure) {
            EXPECT_EQ(std::string(failure.what()).find("RELEASE_KEYS must be"), 0u)
                << failure.what();
        }
    }
}

}  // namespace
