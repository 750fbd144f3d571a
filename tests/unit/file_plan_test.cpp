// The plan of a stale file: which byte ranges of the new file come from the kept partial file,
// the installed copy or the server, for each way of fetching it and each fallback.
#include "updater/fetch/file_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using updater::FilePlan;
using updater::kNotInstalled;
using updater::PlannedRange;
using updater::Source;

// A new file of five chunks of 100, 200, 300, 400 and 500 bytes (offsets 0, 100, 300, 600,
// 1000), each with a digest of its own.
updater::chunks::ChunkIndex FiveChunks() {
    // The file size doubles as the running offset while the chunks are laid out, so it has to
    // start at 0.
    updater::chunks::ChunkIndex index{updater::chunks::kCutRule, 0, {}};
    for (std::uint32_t i = 0; i < 5; ++i) {
        // The offset is the sum of the lengths before this chunk: for i = 2 it is 100 + 200 = 300,
        // with a length of 300. The length is added to the size only afterwards, and the last
        // chunk brings the size to 1500.
        updater::chunks::Chunk chunk{index.fileSize, (i + 1) * 100, {}};
        // Only the first byte differs, 1 to 5, which is enough to keep the digests apart; the
        // lookup test below uses 9 as a digest that no chunk has.
        chunk.digest[0] = static_cast<unsigned char>(i + 1);
        index.chunks.push_back(chunk);
        index.fileSize += chunk.length;
    }
    return index;
}

const updater::chunks::ChunkIndex kIndex = FiveChunks();
// Marks a chunk without an installed copy. Offset 0 cannot serve for that, as it is a real place
// in the installed file.
const std::uint64_t kNone = kNotInstalled;

PlannedRange Kept(std::uint64_t offset, std::uint64_t length) {
    return {Source::Partial, offset, length, 0};
}
// The two offsets are independent: Copy(600, 400, 5000) fills bytes 600 to 999 of the new file
// from bytes 5000 to 5399 of the installed one.
PlannedRange Copy(std::uint64_t offset, std::uint64_t length, std::uint64_t from) {
    return {Source::Installed, offset, length, from};
}
PlannedRange Ask(std::uint64_t offset, std::uint64_t length) {
    return {Source::Server, offset, length, 0};
}

std::ostream& Print(std::ostream& out, const PlannedRange& range) {
    // Whatever is neither Partial nor Installed is shown as Server.
    const char* source = range.source == Source::Partial     ? "Partial"
                         : range.source == Source::Installed ? "Installed"
                                                             : "Server";
    out << source << " " << range.offset << "+"
        << (range.length == updater::kToTheEnd ? std::string("rest")
                                               : std::to_string(range.length));
    if (range.source == Source::Installed) out << " from " << range.from;
    return out;
}

// Plans appear in failure messages as "[Partial 0+400] [Server 400+1100] "; an empty plan gives an
// empty string.
std::string Show(const FilePlan& plan) {
    std::ostringstream out;
    // The opening bracket is written while Print's argument is evaluated, so it precedes the
    // range; Print hands the stream back for the closing one.
    for (const PlannedRange& range : plan) Print(out << "[", range) << "] ";
    return out.str();
}

// Copies join only where both sides continue. With installed offsets 0 and 100, chunk 0 ends at
// 100 where chunk 1 begins, giving one copy of 300 bytes; with 900 and 0 the first ends at 1000,
// so two remain. In the fine match, chunk 3 copied from 5000 ends at 5400, where the match for
// byte 1000 begins, hence 500 bytes from 5000.
TEST(FilePlan, EachWayOfFetchingAndEachFallbackIsAPlan) {
    struct Case {
        const char* what;
        FilePlan plan;
        FilePlan expected;
    };
    // An empty list stands for no chunk kept, with the same result as five false entries.
    const std::vector<bool> none;
    // In the last case chunks 1, 2 and 4 are not done. The copy at 150 covers the end of chunk 1,
    // leaving 100 to 149; chunk 2 has no copy; the copy at 1000 leaves 1100 to 1499. The Ask entry
    // in the list is no copy, so its bytes are requested too.
    for (const Case& c : std::vector<Case>{
             {"whole file of a known size", updater::PlanBody(1500, 0), {Ask(0, 1500)}},
             {"whole file of no known size",
              updater::PlanBody(std::nullopt, 0),
              {Ask(0, updater::kToTheEnd)}},
             {"an empty file is still asked for", updater::PlanBody(0, 0), {Ask(0, 0)}},
             {"resume from N", updater::PlanBody(1500, 400), {Kept(0, 400), Ask(400, 1100)}},
             {"resume from N, no known size",
              updater::PlanBody(std::nullopt, 400),
              {Kept(0, 400), Ask(400, updater::kToTheEnd)}},
             {"kept bytes that reach the size start over",
              updater::PlanBody(1500, 1500),
              {Ask(0, 1500)}},
             {"kept bytes beyond the size start over",
              updater::PlanBody(1500, 2000),
              {Ask(0, 1500)}},
             {"patch: installed chunks copied, adjacent ones held in order as one copy",
              updater::PlanChunks(kIndex, none, {0, 100, kNone, 5000, kNone}),
              {Copy(0, 300, 0), Ask(300, 300), Copy(600, 400, 5000), Ask(1000, 500)}},
             {"patch: adjacent installed chunks from apart are two copies",
              updater::PlanChunks(kIndex, none, {900, 0, kNone, kNone, kNone}),
              {Copy(0, 100, 900), Copy(100, 200, 0), Ask(300, 1200)}},
             {"patch: nothing installed is one piece of the whole file",
              updater::PlanChunks(kIndex, none, {}),
              {Ask(0, 1500)}},
             {"patch on from a kept partial file: its checked chunks stay first",
              updater::PlanChunks(kIndex, {true, false, true, false, false},
                                  {7, 7, kNone, kNone, 0}),
              {Kept(0, 100), Copy(100, 200, 7), Kept(300, 300), Ask(600, 400), Copy(1000, 500, 0)}},
             {"patch with every chunk at hand asks for nothing",
              updater::PlanChunks(kIndex, {true, true, true, true, true}, {}),
              {Kept(0, 1500)}},
             {"fallback after a cut piece: the complete chunks stay, the missing ones are pieces",
              updater::PlanChunks(kIndex, {true, true, false, true, false}, {}),
              {Kept(0, 300), Ask(300, 300), Kept(600, 400), Ask(1000, 500)}},
             {"fallback after an unusable piece: the chunks complete from the first byte stay, "
              "the rest is one request",
              updater::PlanBody(kIndex.fileSize,
                                updater::CompletePrefix(kIndex, {true, true, false, true, true})),
              {Kept(0, 300), Ask(300, 1200)}},
             {"fallback after an unusable first piece: the whole file",
              updater::PlanBody(kIndex.fileSize,
                                updater::CompletePrefix(kIndex, {false, true, true, true, true})),
              {Ask(0, 1500)}},
             {"every chunk complete is the whole file kept: nothing left to ask as its rest",
              updater::PlanBody(kIndex.fileSize,
                                updater::CompletePrefix(kIndex, {true, true, true, true, true})),
              {Ask(0, 1500)}},
             {"fine match: its copies inside chunks, adjacent ones held in order as one copy, "
              "one continuing a chunk's copy joins it; the bytes it leaves are pieces",
              updater::RefinePlan(updater::PlanChunks(kIndex, none, {0, kNone, kNone, 5000, kNone}),
                                  {{{150, 40, 50}, {200, 90, 100}, {1000, 5400, 100}},
                                   {{100, 50}, {300, 300}, {1100, 400}}}),
              {Copy(0, 100, 0), Ask(100, 50), Copy(150, 150, 40), Ask(300, 300),
               Copy(600, 500, 5000), Ask(1100, 400)}},
             {"fine match that finds nothing: the plan of the chunks",
              updater::RefinePlan(updater::PlanChunks(kIndex, none, {0, kNone, kNone, 5000, kNone}),
                                  {{}, {{100, 500}, {1000, 500}}}),
              updater::PlanChunks(kIndex, none, {0, kNone, kNone, 5000, kNone})},
             {"after a cut: the chunks not done, adjacent ones as one piece",
              updater::PlanRest(kIndex, {true, false, false, true, true}, {}),
              {Ask(100, 500)}},
             {"after a cut: a copy over several chunks leaves them all to it",
              updater::PlanRest(kIndex, {true, false, false, false, false},
                                {Copy(100, 500, 7), Copy(1000, 500, 0)}),
              {Ask(600, 400)}},
             {"after a fine match's cut: what no copy places of the chunks not done; a copy "
              "that failed is fetched",
              updater::PlanRest(kIndex, {true, false, false, true, false},
                                {Copy(150, 150, 40), Copy(1000, 100, 9000), Ask(1200, 100)}),
              {Ask(100, 50), Ask(300, 300), Ask(1100, 400)}}}) {
        // A mismatch does not stop the loop, so one run reports every case that differs.
        EXPECT_EQ(c.plan, c.expected) << c.what << ": " << Show(c.plan);
    }
}

// The installed copy's chunks are found by digest and length, whatever their order; a chunk kept
// in the partial file is not looked up, and the first installed chunk of a digest is taken. Each
// offer tells whether the new file wants its digest: the others are where a fine match looks.
TEST(FilePlan, InstalledChunksAreFoundByDigestAndLength) {
    // Chunk 1 is marked as kept, so an offer of its digest is expected to be turned down.
    updater::InstalledChunks installed(kIndex, {false, true, false, false, false});
    const auto offer = [&](std::size_t of, std::uint64_t at, std::uint32_t length) {
        // A copy is changed, so the shared index keeps its offsets and lengths.
        updater::chunks::Chunk chunk = kIndex.chunks[of];
        chunk.offset = at;
        chunk.length = length;
        return installed.Offer(chunk);
    };
    EXPECT_TRUE(offer(3, 10, 400));
    EXPECT_TRUE(offer(0, 20, 100));
    // The digest is still wanted, hence true, but the place already found at 20 stays.
    EXPECT_TRUE(offer(0, 30, 100));
    EXPECT_FALSE(offer(1, 40, 200));
    // One byte short of chunk 4's 500: the digest alone makes the answer true, yet the length
    // keeps 50 out of the result.
    EXPECT_TRUE(offer(4, 50, 499));
    // Its length equals chunk 0's, so only the digest can rule it out.
    updater::chunks::Chunk other{60, 100, {}};
    other.digest[0] = 9;
    EXPECT_FALSE(installed.Offer(other));
    // One entry for each chunk of the new file, in its order and not that of the offers. Chunk 2
    // was never offered, chunk 1 is kept and chunk 4 had the wrong length, so these three stay
    // without a place.
    EXPECT_EQ(installed.Take(), (std::vector<std::uint64_t>{20, kNone, kNone, 10, kNone}));
}

}  // namespace
