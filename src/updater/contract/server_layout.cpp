#include "updater/contract/server_layout.h"

#include <string_view>

#include "text/hex.h"
#include "updater/http/url.h"

namespace updater {
std::string EntryRequestPath(const std::string& name) {
    return http::RequestPath(kServerFolder + name);
}

std::string ContentRequestPath(const std::string& sha256) { return kContentFolder + sha256; }

std::string ChunkIndexRequestPath(const std::string& sha256) {
    return kContentFolder + sha256 + ".chunks";
}

std::string FineIndexRequestPath(const std::string& sha256) {
    return kContentFolder + sha256 + ".fine";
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
    return hex::Lower(*digest);
}

}  // namespace updater
