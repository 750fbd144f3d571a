#include "app/settings.h"

#include "build_settings.h"
#include "platform/environment.h"

namespace {

std::string Overridden(const char* variable, const char* builtIn) {
    const std::string value = platform::GetEnvironmentText(variable);
    return value.empty() ? builtIn : value;
}

}  // namespace

Settings LoadSettings() {
    return Settings{Overridden("CALVENOR_UPDATE_HOST", CALVENOR_BUILD_UPDATE_HOST),
                    Overridden("CALVENOR_LAUNCH_WORD", CALVENOR_BUILD_LAUNCH_WORD),
                    CALVENOR_BUILD_TRUSTED_PUBLISHER};
}
