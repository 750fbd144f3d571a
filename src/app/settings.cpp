#include "app/settings.h"

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "build_settings.h"
#include "platform/environment.h"
#include "text/hex.h"
#include "updater/contract/signed_manifest.h"
#include "updater/http/host.h"
#include "updater/limits.h"

static_assert(CALVENOR_BUILD_TRANSFER_CONNECTIONS >= 0 && CALVENOR_BUILD_TRANSFER_CONNECTIONS <= 8,
              "TRANSFER_CONNECTIONS must be from 0 to 8");
// A string literal's size counts its terminating null, so an empty key list has size 1 and
// anything longer passes.
static_assert(CALVENOR_BUILD_SELF_UPDATE == 0 || sizeof(CALVENOR_BUILD_RELEASE_KEYS) > 1,
              "SELF_UPDATE needs RELEASE_KEYS");
static_assert(updater::http::IsValidHost(CALVENOR_BUILD_UPDATE_HOST),
              "UPDATE_HOST must be a DNS name, an IPv4 address or a bracketed IPv6 address, "
              "optionally with :port");

namespace {

#ifdef CALVENOR_TEST_STALL_TIMEOUT_MS
constexpr int kBuildStallTimeoutMs = CALVENOR_TEST_STALL_TIMEOUT_MS;
#else
constexpr int kBuildStallTimeoutMs = static_cast<int>(updater::kStallTimeout.count());
#endif
static_assert(kBuildStallTimeoutMs > 0, "the stall limit must be above 0 ms");

std::string Overridden(const char* variable, const char* builtIn) {
    // An empty value counts as no override, so the environment cannot blank a setting.
    const std::string value = platform::GetEnvironmentText(variable);
    return value.empty() ? builtIn : value;
}

// `text` as a message can show it: printable ASCII as it is, any other byte as \xNN.
std::string Shown(const std::string& text) {
    std::string shown;
    for (const char c : text) {
        // Plain char may be signed; without the cast, bytes from 0x80 up would compare as
        // negative. A tab (0x09) comes out as \x09.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            shown += c;
        } else {
            shown += "\\x" + hex::Upper(byte, 2);
        }
    }
    return shown;
}

}  // namespace

Settings LoadSettings() {
    Settings settings{Overridden("CALVENOR_UPDATE_HOST", CALVENOR_BUILD_UPDATE_HOST),
                      Overridden("CALVENOR_LAUNCH_WORD", CALVENOR_BUILD_LAUNCH_WORD),
                      CALVENOR_BUILD_TRUSTED_PUBLISHER,
                      ReleaseKeys(CALVENOR_BUILD_RELEASE_KEYS),
                      CALVENOR_BUILD_TRANSFER_CONNECTIONS,
                      updater::ParseVersionText(CALVENOR_BUILD_LAUNCHER_VERSION).value(),
                      CALVENOR_BUILD_SELF_UPDATE != 0,
                      kBuildStallTimeoutMs};
    if (!updater::http::IsValidHost(settings.updateHost)) {
        throw std::invalid_argument(
            "CALVENOR_UPDATE_HOST must be a DNS name, an IPv4 address or a bracketed IPv6 "
            "address, optionally with :port, like the built-in update host; got \"" +
            Shown(settings.updateHost) + "\"");
    }
    return settings;
}

std::vector<platform::EcdsaPublicKey> ReleaseKeys(std::string_view setting) {
    std::optional<std::vector<platform::EcdsaPublicKey>> keys =
        updater::ParsePublicKeyList(setting);
    if (!keys) {
        throw std::invalid_argument(
            "RELEASE_KEYS must be empty or public keys of the form p256:<128 hex digits> "
            "separated by commas; got \"" +
            Shown(std::string(setting)) + "\"");
    }
    return std::move(*keys);
}
