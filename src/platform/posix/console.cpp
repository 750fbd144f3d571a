/*
 * Gives the command line as strings, and writes text whole to a standard stream, flushing it at
 * once.
 */
#include "platform/console.h"

#include <cstdio>

namespace platform {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    // With argc 0 the range is argv to argv, an empty list.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void WriteOutput(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void WriteError(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace platform
