// The Windows profile service asked for one entry at a time, beside the portable reads of
// platform/profile.h. The update never asks for one entry alone (it reads whole sections): this
// is for the profile parity test, which holds the portable reader and the section reads to the
// service's own answer.
#pragma once

#include <string>

namespace platform {

// Value of the first entry `name` of `section`, or `fallback` when there is none, one request to
// the profile service.
std::string ReadProfileString(const std::string& path, const std::string& section,
                              const std::string& name, const std::string& fallback);

}  // namespace platform
