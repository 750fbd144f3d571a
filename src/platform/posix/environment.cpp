/*
 * Reads an environment variable; an unset one and an empty one both give an empty string.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace platform {

std::string GetEnvironmentText(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value == nullptr ? std::string() : std::string(value);
}

}  // namespace platform
