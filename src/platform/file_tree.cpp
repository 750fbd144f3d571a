/*
 * Collects a file's bytes in pieces of up to 64 KiB until a read returns 0.
 */
#include "platform/file_tree.h"

namespace platform::tree {

std::string ReadFile(const std::string& path) {
    InputFile file(path);
    std::string content;
    char buffer[65536];
    while (const std::size_t got = file.Read(buffer, sizeof(buffer))) content.append(buffer, got);
    return content;
}

}  // namespace platform::tree
