#include "platform/environment.h"

#include <windows.h>

namespace platform {

std::string GetEnvironmentText(const std::string& name) {
    std::string value(256, '\0');
    for (;;) {
        const DWORD length =
            GetEnvironmentVariableA(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length < value.size()) {
            value.resize(length);  // 0 when the variable is not set
            return value;
        }
        value.resize(length);  // too small: length is the size needed, with its NUL
    }
}

}  // namespace platform
