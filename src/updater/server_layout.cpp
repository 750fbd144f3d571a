#include "updater/server_layout.h"

#include <string_view>

#include "text/hex.h"
#include "updater/http/url.h"

namespace updater {
namespace {

constexpr std::string_view kContentDigestPrefix = "sha256:";

}  // namespace

std::string EntryRequestPath(const std::string& name) {
    return http::RequestPath(kServerFolder + name);
}

std::string ContentDigestVersion(const platform::Sha256::Digest& digest) {
    return std::string(kContentDigestPrefix) + hex::Lower(digest);
}

std::optional<std::string> ContentDigestOf(const std::string& version) {
    if (version.compare(0, kContentDigestPrefix.size(), kContentDigestPrefix) != 0) {
        return std::nullopt;
    }
    const auto digest =
        hex::ReadBytes<32>(std::string_view(version).substr(kContentDigestPrefix.size()));
    if (!digest) return std::nullopt;
    // Written anew from the bytes, so that a version in upper case leads to the same content path
    // as one in lower case.
    return hex::Lower(*digest);
}

}  // namespace updater
