// The digest of a file whose bytes are placed in any order, taken as they are placed: whatever
// the order, it is the SHA-256 of the bytes the file ends with, and only the bytes placed beyond
// the frontier are read back.
#include "updater/fetch/digest_frontier.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/digest.h"

namespace {

using updater::DigestFrontier;

platform::Sha256::Digest DigestOf(const std::string& bytes) {
    platform::Sha256 digest;
    digest.Update(bytes.data(), bytes.size());
    return digest.Finish();
}

// One step of a placing: `bytes` written at `offset` (a piece arriving, a copy, a kept chunk),
// or, with `unplaced`, the range [offset, offset + length) given up, to be placed again.
struct Step {
    std::uint64_t offset;
    std::uint64_t length;
    bool wrong = false;
    bool unplaced = false;
};

// Reads back the bytes of `file` placed at the frontier and not yet taken in, 64 at a time;
// returns how many.
std::uint64_t CatchUp(const std::string& file, DigestFrontier& frontier) {
    std::uint64_t readBack = 0;
    while (frontier.Behind() > frontier.Frontier()) {
        const std::uint64_t at = frontier.Frontier();
        const std::uint64_t length = std::min<std::uint64_t>(64, frontier.Behind() - at);
        frontier.Take(at, file.data() + at, length);
        readBack += length;
    }
    return readBack;
}

// A file placed as the steps say, the frontier told as a patch tells it: what is placed at the
// frontier is read back before each step; the bytes of a step are taken in as they are written
// and placed; bytes before the frontier are never written again. After the steps the bytes not
// yet taken in are read back, as a patch's check does. Returns the bytes read back in all.
std::uint64_t Place(const std::vector<Step>& steps, const std::string& content, std::string& file,
                    DigestFrontier& frontier) {
    std::uint64_t readBack = 0;
    for (const Step& step : steps) {
        readBack += CatchUp(file, frontier);
        if (step.unplaced) {
            frontier.Unplaced(step.offset, step.offset + step.length);
            continue;
        }
        std::string bytes = content.substr(step.offset, step.length);
        if (step.wrong) bytes[0] ^= 1;
        for (std::uint64_t i = 0; i < bytes.size(); ++i) {
            if (step.offset + i >= frontier.Frontier()) file[step.offset + i] = bytes[i];
        }
        frontier.Take(step.offset, bytes.data(), bytes.size());
        frontier.Placed(step.offset, step.offset + step.length);
    }
    frontier.Placed(frontier.Frontier(), file.size());
    return readBack + CatchUp(file, frontier);
}

TEST(DigestFrontierTest, TheDigestIsThatOfTheFileWhateverTheOrder) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        // The bytes read back after the steps.
        std::uint64_t readBack;
    };
    const std::vector<Case> cases{
        {"in file order: nothing is read back", {{0, 300}, {300, 400}, {700, 300}}, 0},
        {"pieces before the copies before them",
         {{700, 300}, {300, 100}, {0, 300}, {400, 300}},
         100 + 300},
        {"a piece ending inside the frontier's run", {{200, 500}, {0, 300}, {700, 300}}, 400},
        {"a range written twice, the second time after the frontier passed it",
         {{0, 500}, {0, 300}, {500, 500}},
         0},
        {"a copy given up after its first bytes were taken in, then placed again",
         {{0, 200}, {200, 100, true}, {200, 300, false, true}, {600, 400}, {200, 400}},
         200 + 400},
        {"a copy given up beyond the frontier",
         {{500, 100, true}, {500, 100, false, true}, {0, 500}, {500, 500}},
         0},
    };
    std::string content(1000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string file(content.size(), 'x');
        DigestFrontier frontier;
        EXPECT_EQ(Place(c.steps, content, file, frontier), c.readBack);
        EXPECT_EQ(file, content);
        EXPECT_EQ(frontier.Frontier(), content.size());
        EXPECT_EQ(frontier.Finish(), DigestOf(content));
    }
}

// A wrong byte placed beyond the frontier is read back with the rest; one placed at the frontier
// is taken in as it is written: either way the digest is of the file's bytes, which it then fails.
TEST(DigestFrontierTest, AWrongBytePlacedAnywhereIsInTheDigest) {
    std::string content(1000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 3);
    for (const std::vector<Step>& steps : {std::vector<Step>{{0, 500}, {500, 500, true}},
                                           std::vector<Step>{{500, 500, true}, {0, 500}}}) {
        std::string file(content.size(), 'x');
        DigestFrontier frontier;
        Place(steps, content, file, frontier);
        EXPECT_NE(file, content);
        EXPECT_EQ(frontier.Finish(), DigestOf(file));
    }
}

TEST(DigestFrontierTest, BehindTellsWhereThePlacedBytesAtTheFrontierEnd) {
    const std::string bytes(100, 'a');
    DigestFrontier frontier;
    frontier.Placed(50, 80);
    frontier.Placed(80, 100);
    EXPECT_EQ(frontier.Behind(), 0u);
    frontier.Take(0, bytes.data(), 60);
    EXPECT_EQ(frontier.Frontier(), 60u);
    EXPECT_EQ(frontier.Behind(), 100u);
    frontier.Restart();
    EXPECT_EQ(frontier.Frontier(), 0u);
    EXPECT_EQ(frontier.Behind(), 0u);
}

}  // namespace
