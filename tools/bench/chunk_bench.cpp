// chunk_bench FOLDER [MIB]
// Measures cut rules on the patch workload: a file A of MIB MiB (512 unless given) of random
// bytes, and its next release B with 80 changes spread over it (64 overwrites of 4 KiB, 8
// insertions and 8 deletions of 1 KiB). Writes both into FOLDER, then for each candidate rule
// prints the bytes of B's chunks that A does not hold (what a patch fetches), B's index size,
// both as a share of the file, the ranges those chunks make (adjacent ones merged), and the
// speed of cutting B from its file with each chunk's digest and without, beside reading the file
// alone, and of finding the boundaries alone in bytes already in memory (the first 256 MiB of B).
// "fetch" is a model of the patch's time at 100 Mbit/s with 100 ms round trips over 8
// connections: a round trip for the index, one per 8 ranges, and the bytes at the link's rate.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "updater/contract/chunks/cutter.h"

namespace {

using updater::chunks::ChunkIndex;
using updater::chunks::CutRule;

constexpr std::size_t kBlock = 1024 * 1024;

struct Edit {
    std::uint64_t at;
    enum Kind { Overwrite, Insert, Delete } kind;
};

// Release A's bytes and B's, B made from A by `edits` (in file order).
void MakeFiles(const std::string& folder, std::uint64_t size) {
    std::mt19937_64 random(20261216);
    std::string a(size, '\0');
    for (std::size_t i = 0; i + 8 <= a.size(); i += 8) {
        const std::uint64_t word = random();
        for (int j = 0; j < 8; ++j) a[i + j] = static_cast<char>(word >> (8 * j));
    }
    std::vector<Edit::Kind> kinds(64, Edit::Overwrite);
    kinds.insert(kinds.end(), 8, Edit::Insert);
    kinds.insert(kinds.end(), 8, Edit::Delete);
    std::shuffle(kinds.begin(), kinds.end(), random);
    std::string b;
    b.reserve(size + 8192);
    const std::uint64_t slot = size / kinds.size();
    std::uint64_t from = 0;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const std::uint64_t at = i * slot + random() % (slot - 8192);
        b.append(a, from, at - from);
        std::string fresh(kinds[i] == Edit::Overwrite ? 4096 : 1024, '\0');
        for (char& byte : fresh) byte = static_cast<char>(random());
        if (kinds[i] != Edit::Delete) b += fresh;
        from = kinds[i] == Edit::Insert ? at : at + (kinds[i] == Edit::Overwrite ? 4096 : 1024);
    }
    b.append(a, from, std::string::npos);
    for (const auto& [name, bytes] : {std::pair{"/a.bin", &a}, std::pair{"/b.bin", &b}}) {
        platform::OutputFile file(platform::Utf8Path(folder + name),
                                  platform::OutputFile::Mode::Truncate);
        file.Write(bytes->data(), bytes->size());
    }
}

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point began) {
    return std::chrono::duration<double>(Clock::now() - began).count();
}

// Reads the file in blocks, handing each to `take`; the seconds it took.
template <class Take>
double ReadThrough(const std::string& path, Take take) {
    platform::InputFile file(platform::Utf8Path(path));
    std::vector<char> buffer(kBlock);
    const auto began = Clock::now();
    while (const std::size_t got = file.Read(buffer.data(), buffer.size()))
        take(buffer.data(), got);
    return Seconds(began);
}

ChunkIndex CutFile(const std::string& path, CutRule rule, double* seconds) {
    updater::chunks::Cutter cutter(rule);
    *seconds =
        ReadThrough(path, [&](const char* data, std::size_t size) { cutter.Add(data, size); });
    return cutter.Finish();
}

double BoundariesOnly(const std::string& path, CutRule rule, std::size_t* chunks) {
    updater::chunks::Boundaries boundaries(rule);
    *chunks = 0;
    const double seconds = ReadThrough(path, [&](const char* data, std::size_t size) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(data);
        while (size > 0) {
            const auto step = boundaries.Next(bytes, size);
            bytes += step.taken;
            size -= step.taken;
            *chunks += step.chunkEnds;
        }
    });
    *chunks += boundaries.Length() > 0;
    return seconds;
}

// Finds the boundaries of `bytes` in memory; the seconds it took.
double BoundariesInMemory(const std::vector<char>& bytes, CutRule rule) {
    updater::chunks::Boundaries boundaries(rule);
    const auto began = Clock::now();
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t left = bytes.size(); left > 0;) {
        const std::size_t taken = boundaries.Next(data, left).taken;
        data += taken;
        left -= taken;
    }
    return Seconds(began);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: chunk_bench FOLDER [MIB]\n";
        return 2;
    }
    const std::string folder = argv[1];
    const std::uint64_t size = (argc == 3 ? std::stoull(argv[2]) : 512) * 1024 * 1024;
    MakeFiles(folder, size);
    const std::string a = folder + "/a.bin";
    const std::string b = folder + "/b.bin";
    double read = 1e9;
    for (int i = 0; i < 3; ++i)
        read = std::min(read, ReadThrough(b, [](const char*, std::size_t) {}));
    std::vector<char> inMemory(std::min<std::uint64_t>(size, 256 * 1024 * 1024));
    {
        platform::InputFile file(platform::Utf8Path(b));
        for (std::size_t at = 0; at < inMemory.size();) {
            at += file.Read(inMemory.data() + at, inMemory.size() - at);
        }
    }
    const double mib = size / (1024.0 * 1024.0);
    std::printf("file %.0f MiB, read %.0f MiB/s\n", mib, mib / read);
    std::printf("%-20s %8s %8s %8s %7s %8s %10s %10s %10s\n", "rule (KiB)", "chunks", "patch%",
                "index%", "ranges", "fetch s", "cut MiB/s", "+sha MiB/s", "mem MiB/s");
    const CutRule rules[] = {{4096, 16384, 65536},     {8192, 32768, 131072},
                             {16384, 65536, 262144},   {32768, 131072, 524288},
                             {65536, 262144, 1048576}, {131072, 524288, 2097152}};
    for (const CutRule& rule : rules) {
        double seconds = 0;
        const ChunkIndex indexA = CutFile(a, rule, &seconds);
        const ChunkIndex indexB = CutFile(b, rule, &seconds);
        std::size_t chunks = 0;
        const double plain = BoundariesOnly(b, rule, &chunks);
        const double memory = BoundariesInMemory(inMemory, rule);
        std::set<platform::Sha256::Digest> held;
        for (const auto& chunk : indexA.chunks) held.insert(chunk.digest);
        std::uint64_t missing = 0;
        std::size_t ranges = 0;
        bool inRange = false;
        for (const auto& chunk : indexB.chunks) {
            const bool fetched = held.count(chunk.digest) == 0;
            if (fetched) missing += chunk.length;
            ranges += fetched && !inRange;
            inRange = fetched;
        }
        const double indexBytes = 36.0 + 36.0 * indexB.chunks.size();
        const double fetch = 0.1 * (1 + (ranges + 7) / 8) + (missing + indexBytes) * 8 / 100e6;
        std::printf("%5u/%5u/%6u   %8zu %7.2f%% %7.3f%% %7zu %8.1f %10.0f %10.0f %10.0f\n",
                    rule.minimum / 1024, rule.average / 1024, rule.maximum / 1024,
                    indexB.chunks.size(), 100.0 * missing / indexB.fileSize,
                    100.0 * indexBytes / indexB.fileSize, ranges, fetch,
                    indexB.fileSize / (1024.0 * 1024.0) / plain,
                    indexB.fileSize / (1024.0 * 1024.0) / seconds,
                    inMemory.size() / (1024.0 * 1024.0) / memory);
        if (chunks != indexB.chunks.size()) {
            std::cerr << "chunk_bench: the boundaries alone found other chunks\n";
            return 1;
        }
    }
    return 0;
}
