#include "app/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "build_settings.h"

namespace {

void SetVariable(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value);
#else
    setenv(name, value, 1);
#endif
}

TEST(SettingsTest, EnvironmentOverridesHostAndLaunchWordButNeverThePublisher) {
    SetVariable("CALVENOR_UPDATE_HOST", "");
    SetVariable("CALVENOR_LAUNCH_WORD", "");
    SetVariable("CALVENOR_TRUSTED_PUBLISHER", "Mallory");
    const Settings builtIn = LoadSettings();
    EXPECT_EQ(builtIn.updateHost, CALVENOR_BUILD_UPDATE_HOST);
    EXPECT_EQ(builtIn.launchWord, CALVENOR_BUILD_LAUNCH_WORD);
    EXPECT_EQ(builtIn.trustedPublisher, CALVENOR_BUILD_TRUSTED_PUBLISHER);

    SetVariable("CALVENOR_UPDATE_HOST", "127.0.0.1:8123");
    SetVariable("CALVENOR_LAUNCH_WORD", "abcdefghi");
    const Settings overridden = LoadSettings();
    EXPECT_EQ(overridden.updateHost, "127.0.0.1:8123");
    EXPECT_EQ(overridden.launchWord, "abcdefghi");
    EXPECT_EQ(overridden.trustedPublisher, CALVENOR_BUILD_TRUSTED_PUBLISHER);
    SetVariable("CALVENOR_UPDATE_HOST", "");
    SetVariable("CALVENOR_LAUNCH_WORD", "");
}

}  // namespace
