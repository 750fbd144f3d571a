// The process environment.
#pragma once

#include <string>

namespace platform {

// The value of environment variable `name` in the system code page; empty when it is not set.
std::string GetEnvironmentText(const std::string& name);

}  // namespace platform
