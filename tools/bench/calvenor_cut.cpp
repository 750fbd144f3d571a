// calvenor_cut FILE
// Times the local work of building a changed file from an installed copy: reading FILE, finding
// its chunk boundaries alone, its SHA-256 as a whole, and cutting it as the launcher does (the
// boundaries and each chunk's SHA-256). Each is a pass of its own over the file in blocks of
// 1 MiB, after one pass that brings it into the system's cache, so that all four read it from
// memory. Prints "read S boundaries S sha256 S cut S chunks N" (seconds) on one line; exits
// with 1 when the boundaries found alone do not match the cutter's chunks.
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "platform/digest.h"
#include "platform/files.h"
#include "updater/contract/chunks/cutter.h"

namespace {

constexpr std::size_t kBlock = 1024 * 1024;

// Seconds of one pass over the file that hands each block to `take`.
double Pass(const platform::FilePath& path,
            const std::function<void(const char*, std::size_t)>& take) {
    std::vector<char> block(kBlock);
    const auto began = std::chrono::steady_clock::now();
    platform::InputFile file(path);
    while (const std::size_t got = file.Read(block.data(), block.size())) take(block.data(), got);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: calvenor_cut FILE\n";
        return 2;
    }
    try {
        const platform::FilePath path = platform::Utf8Path(argv[1]);
        const auto nothing = [](const char*, std::size_t) {};
        Pass(path, nothing);
        const double read = Pass(path, nothing);

        updater::chunks::Boundaries boundaries(updater::chunks::kCutRule);
        std::size_t ends = 0;
        const double found = Pass(path, [&](const char* data, std::size_t size) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(data);
            while (size > 0) {
                const updater::chunks::Boundaries::Step step = boundaries.Next(bytes, size);
                ends += step.chunkEnds ? 1 : 0;
                bytes += step.taken;
                size -= step.taken;
            }
        });

        platform::Sha256 digest;
        const double digested =
            Pass(path, [&](const char* data, std::size_t size) { digest.Update(data, size); });
        digest.Finish();

        updater::chunks::Cutter cutter;
        const double cut =
            Pass(path, [&](const char* data, std::size_t size) { cutter.Add(data, size); });
        const std::size_t chunks = cutter.Finish().chunks.size();

        if (ends + 1 < chunks || ends > chunks) {
            std::cerr << "calvenor_cut: " << ends << " boundaries but " << chunks << " chunks\n";
            return 1;
        }
        std::cout << "read " << read << " boundaries " << found << " sha256 " << digested << " cut "
                  << cut << " chunks " << chunks << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "calvenor_cut: " << error.what() << "\n";
        return 1;
    }
}
