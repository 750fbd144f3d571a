// The version resource reader takes any bytes: it never reads outside them, and what it reads
// is a version whose text reads back as itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "updater/contract/version_resource.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view image(reinterpret_cast<const char*>(data), size);
    if (const auto version = updater::ReadVersionResource(image)) {
        Check(updater::ParseVersionText(updater::VersionText(*version)) == version,
              "a version read writes out as a text that reads back as itself");
    }
    if (const auto version = updater::ParseVersionText(image)) {
        Check(updater::VersionText(*version) == image, "a version text is in its one form");
    }
    return 0;
}
