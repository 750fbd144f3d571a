/*
 * Tests how a byte stream is cut into content-dependent chunks and how the resulting index is
 * written, read back and judged. Most cutter tests make repeatable random bytes, feed them through
 * the cutter in chosen block sizes and compare the index with the input or with another cut. The
 * index tests either serialize such a result or build the byte layout by hand, which lets a header
 * disagree with the entries behind it. The last test adds the digest and size a manifest may name,
 * and expects one verdict for each combination.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "text/hex.h"
#include "updater/contract/chunks/chunk_index.h"
#include "updater/contract/chunks/cutter.h"

namespace {

using updater::chunks::Chunk;
using updater::chunks::ChunkIndex;
using updater::chunks::ChunkIndexBytes;
using updater::chunks::CutRule;
using updater::chunks::Cutter;
using updater::chunks::kCutRule;
using updater::chunks::ParseChunkIndex;

// A small rule, so that a few hundred KiB hold many chunks.
const CutRule kSmallRule{256, 1024, 4096};

// The standard fixes the output of this engine for a given seed, so the same seed gives the same
// bytes on every platform; the cut places listed further down depend on that. Each byte takes the
// low eight bits of one draw, without a distribution, whose results may differ between libraries.
std::string RandomBytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
    return bytes;
}

// The index of `bytes` given to the cutter in blocks of the sizes `blocks`, over and over.
ChunkIndex Cut(const std::string& bytes, CutRule rule, const std::vector<std::size_t>& blocks) {
    Cutter cutter(rule);
    std::size_t at = 0;
    // The block sizes repeat until the input is used up, and the last block is shortened to what
    // remains. For input that is not empty, `blocks` needs at least one entry, and not all may be
    // zero, or the loop would never advance. With empty input the body never runs and the cutter
    // goes straight to Finish.
    for (std::size_t i = 0; at < bytes.size(); ++i) {
        const std::size_t size = std::min(blocks[i % blocks.size()], bytes.size() - at);
        cutter.Add(bytes.data() + at, size);
        at += size;
    }
    return cutter.Finish();
}

ChunkIndex Cut(const std::string& bytes, CutRule rule) { return Cut(bytes, rule, {bytes.size()}); }

// Hashes the bytes in a single update, so a chunk's digest is compared with a value that does not
// depend on how blocks split the chunk.
platform::Sha256::Digest DigestOf(const std::string& bytes) {
    platform::Sha256 digest;
    digest.Update(bytes.data(), bytes.size());
    return digest.Finish();
}

// The chunks tile the bytes in order, each holds the digest of its bytes, and all but the last
// are within the rule's lengths.
void ExpectChunksOf(const ChunkIndex& index, const std::string& bytes, CutRule rule) {
    EXPECT_EQ(index.rule, rule);
    EXPECT_EQ(index.fileSize, bytes.size());
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < index.chunks.size(); ++i) {
        const Chunk& chunk = index.chunks[i];
        // Comparing with the running sum of lengths rules out both gaps and overlaps. A failed
        // ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(chunk.offset, offset);
        ASSERT_LE(chunk.length, rule.maximum);
        // The end of the input can cut the last chunk short, so only the earlier ones must reach
        // the minimum.
        if (i + 1 < index.chunks.size()) {
            ASSERT_GE(chunk.length, rule.minimum);
        }
        ASSERT_GT(chunk.length, 0u);
        ASSERT_EQ(chunk.digest, DigestOf(bytes.substr(chunk.offset, chunk.length))) << i;
        offset += chunk.length;
    }
    EXPECT_EQ(offset, bytes.size());
}

TEST(CutterTest, SameChunksHoweverTheBytesComeInBlocks) {
    const std::string bytes = RandomBytes(600 * 1024, 1);
    for (const CutRule rule : {kSmallRule, kCutRule}) {
        const ChunkIndex whole = Cut(bytes, rule);
        ExpectChunksOf(whole, bytes, rule);
        // The sizes put block borders at every byte, around 64 bytes, and just under the minimum
        // and over the maximum (255 and 4097 for the small rule). The pair 100000 and 7 mixes
        // blocks that can hold many chunks with tiny ones.
        for (const std::vector<std::size_t>& blocks : std::vector<std::vector<std::size_t>>{
                 {1}, {63, 64, 65}, {4096}, {rule.minimum - 1, rule.maximum + 1}, {100000, 7}}) {
            // Comparing the serialized form covers the rule, file size, lengths and digests in one
            // step.
            EXPECT_EQ(ChunkIndexBytes(Cut(bytes, rule, blocks)), ChunkIndexBytes(whole))
                << "rule average " << rule.average << ", first block " << blocks[0];
        }
    }
}

// The lengths stay within the rule also where the content never ends a chunk (a run of equal
// bytes) and for the narrowest rules; chunks average about the rule's average on random bytes.
TEST(CutterTest, LengthsKeepTheRule) {
    const std::string random = RandomBytes(512 * 1024, 2);
    // The extra 5 bytes make the size no multiple of 4096, so the run of zeros ends in a chunk far
    // below the small rule's minimum.
    const std::string zeros(300 * 1024 + 5, '\0');
    for (const CutRule rule :
         {kSmallRule, CutRule{1, 1, 1}, CutRule{1, 2, 3}, CutRule{100, 100, 100},
          CutRule{64, 64, 8192}, CutRule{4096, 4096, 4096}}) {
        for (const std::string* bytes : {&random, &zeros}) {
            SCOPED_TRACE(::testing::Message() << rule.minimum << "/" << rule.average << "/"
                                              << rule.maximum << ", " << bytes->size());
            ExpectChunksOf(Cut(*bytes, rule), *bytes, rule);
        }
    }
    const ChunkIndex index = Cut(random, kSmallRule);
    // For 524288 bytes the bounds are 716.8 and 1536 bytes a chunk, so anything from 342 to 731
    // chunks passes.
    const double average = double(random.size()) / index.chunks.size();
    EXPECT_GT(average, kSmallRule.average * 0.7);
    EXPECT_LT(average, kSmallRule.average * 1.5);
    // Without a content boundary each chunk runs to the maximum: 307205 bytes give 75 chunks of
    // 4096 and one of 5, and the rounded-up division gives 76.
    EXPECT_EQ(Cut(zeros, kSmallRule).chunks.size(), (zeros.size() + 4095) / 4096);
}

TEST(CutterTest, NothingGivenIsAnEmptyIndex) {
    const ChunkIndex index = Cutter(kSmallRule).Finish();
    EXPECT_EQ(index.fileSize, 0u);
    EXPECT_TRUE(index.chunks.empty());
}

TEST(CutterTest, RefusesARuleOutOfOrder) {
    // In turn: a minimum of zero, a minimum above the average, and an average above the maximum.
    for (const CutRule rule : {CutRule{0, 1, 2}, CutRule{3, 2, 4}, CutRule{1, 5, 4}}) {
        // The braces matter: `Cutter(rule);` as a statement would declare a new variable named
        // `rule` instead of constructing a cutter from the rule.
        EXPECT_THROW(Cutter{rule}, std::invalid_argument);
    }
}

// An edit moves only the boundaries near it: the chunks before it are the same, the chunks after
// it are the same shifted by what it added or took, and what differs is a few chunks' worth.
TEST(CutterTest, AnEditChangesOnlyTheChunksNearIt) {
    const std::string a = RandomBytes(1024 * 1024, 3);
    const ChunkIndex indexA = Cut(a, kSmallRule);
    // Chunks are matched by digest and not by offset, so one that merely moved still counts as
    // unchanged. The "byte in front" edit relies on this, as it shifts all of the old content by
    // one.
    std::set<platform::Sha256::Digest> digestsA;
    for (const Chunk& chunk : indexA.chunks) digestsA.insert(chunk.digest);
    const std::size_t at = 500 * 1000;
    const struct {
        const char* name;
        std::string b;
    } edits[] = {
        {"insertion", a.substr(0, at) + RandomBytes(100, 4) + a.substr(at)},
        {"deletion", a.substr(0, at) + a.substr(at + 100)},
        {"overwrite", a.substr(0, at) + RandomBytes(100, 5) + a.substr(at + 100)},
        {"byte in front", "x" + a},
    };
    for (const auto& edit : edits) {
        const ChunkIndex indexB = Cut(edit.b, kSmallRule);
        std::uint64_t newBytes = 0;
        std::size_t newChunks = 0;
        for (const Chunk& chunk : indexB.chunks) {
            if (digestsA.count(chunk.digest) == 0) {
                newBytes += chunk.length;
                ++newChunks;
            }
        }
        // At most three new chunks, or 12288 bytes, may appear. The lower bound below shows that
        // the edit did reach the index, so the test cannot pass by comparing equal content.
        EXPECT_LE(newChunks, 3u) << edit.name;
        EXPECT_LE(newBytes, 3 * kSmallRule.maximum) << edit.name;
        EXPECT_GT(newChunks, 0u) << edit.name;
    }
}

// The cut places of a fixed input under a fixed rule: the gear is made of constants, so that
// every build (64- and 32-bit, Linux and Windows) cuts where the publisher did.
TEST(CutterTest, CutsWhereEveryBuildCuts) {
    const ChunkIndex index = Cut(RandomBytes(16 * 1024, 6), kSmallRule);
    std::vector<std::uint32_t> lengths;
    for (const Chunk& chunk : index.chunks) lengths.push_back(chunk.length);
    // The fifteen lengths add up to the 16384 input bytes. A change to the cutting that alters
    // them would also make new indexes disagree with those already published.
    EXPECT_EQ(lengths, (std::vector<std::uint32_t>{969, 682, 1004, 804, 1310, 1304, 1675, 1248,
                                                   1132, 760, 1387, 1333, 1350, 1128, 298}));
}

TEST(ChunkIndexTest, RoundTripsThroughItsBytes) {
    for (const std::string& bytes : {RandomBytes(100 * 1024, 7), std::string()}) {
        const ChunkIndex index = Cut(bytes, kSmallRule);
        const std::string indexBytes = ChunkIndexBytes(index);
        // The header takes 36 bytes and each entry another 36: a 4-byte length and a 32-byte
        // digest. The empty input therefore gives 36 bytes exactly. Offsets are not stored, so the
        // parser has to rebuild them from the lengths, which the loop below checks.
        EXPECT_EQ(indexBytes.size(), 36 + 36 * index.chunks.size());
        const std::optional<ChunkIndex> parsed = ParseChunkIndex(indexBytes);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->rule, index.rule);
        EXPECT_EQ(parsed->fileSize, index.fileSize);
        ASSERT_EQ(parsed->chunks.size(), index.chunks.size());
        for (std::size_t i = 0; i < index.chunks.size(); ++i) {
            EXPECT_EQ(parsed->chunks[i].offset, index.chunks[i].offset);
            EXPECT_EQ(parsed->chunks[i].length, index.chunks[i].length);
            EXPECT_EQ(parsed->chunks[i].digest, index.chunks[i].digest);
        }
    }
}

// Writes the lowest `width` bytes, least significant first: Le(0x1234, 2) gives 34 12 in hex. The
// width may be at most 8, since a larger one would shift a 64-bit value by 64 bits or more.
std::string Le(std::uint64_t value, int width) {
    std::string bytes;
    for (int i = 0; i < width; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

// An index of `lengths` under rule min/avg/max, its header saying `fileSize` and `count`.
std::string IndexBytes(std::uint32_t min, std::uint32_t avg, std::uint32_t max,
                       std::uint64_t fileSize, std::uint64_t count,
                       const std::vector<std::uint32_t>& lengths) {
    // The header is 8 bytes of magic, three 4-byte rule fields and two 8-byte counts. Size and
    // count are taken as given, never worked out from `lengths`, so a case can make them
    // contradict the entries.
    std::string bytes =
        "CHUNKS1\n" + Le(min, 4) + Le(avg, 4) + Le(max, 4) + Le(fileSize, 8) + Le(count, 8);
    // The digest is filler: an index does not contain the file's bytes, so parsing alone cannot
    // tell whether a digest matches them.
    for (const std::uint32_t length : lengths) bytes += Le(length, 4) + std::string(32, '\xAB');
    return bytes;
}

TEST(ChunkIndexTest, RefusesAnythingButAnExactIndex) {
    // The lengths 8 and 5 add up to the stated size of 13. This index must parse, or the refusals
    // below, mostly small changes to it, would prove nothing.
    const std::string good = IndexBytes(2, 4, 8, 13, 2, {8, 5});
    ASSERT_TRUE(ParseChunkIndex(good));
    ASSERT_TRUE(ParseChunkIndex(IndexBytes(1, 1, 1, 0, 0, {})));
    // The last chunk may be shorter than the minimum: it ends the file.
    ASSERT_TRUE(ParseChunkIndex(IndexBytes(4, 4, 8, 9, 2, {8, 1})));
    ASSERT_TRUE(ParseChunkIndex(IndexBytes(4, 4, 8, 1, 1, {1})));
    std::string badMagic = good;
    // Position 6 holds the digit of the magic "CHUNKS1\n".
    badMagic[6] = '2';
    // The last two counts are aimed at 64-bit overflow. With (1 << 62) + 2 entries, the count
    // times 36 wraps to 72, exactly the size of the two entries present, so a check that
    // multiplies without guarding against overflow would accept it.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"nothing", ""},
        {"header cut short", good.substr(0, 35)},
        {"wrong magic", badMagic},
        {"a byte missing", good.substr(0, good.size() - 1)},
        {"a byte left over", good + "x"},
        {"a whole chunk left over", good + good.substr(36, 36)},
        {"minimum 0", IndexBytes(0, 4, 8, 13, 2, {8, 5})},
        {"minimum above average", IndexBytes(5, 4, 8, 13, 2, {8, 5})},
        {"average above maximum", IndexBytes(2, 9, 8, 13, 2, {8, 5})},
        {"a chunk of length 0", IndexBytes(2, 4, 8, 13, 3, {8, 0, 5})},
        {"a chunk above the maximum", IndexBytes(2, 4, 8, 13, 2, {9, 4})},
        {"a chunk below the minimum", IndexBytes(2, 4, 8, 13, 3, {8, 1, 4})},
        {"the first chunk below the minimum", IndexBytes(2, 4, 8, 13, 3, {1, 8, 4})},
        {"chunks of one byte", IndexBytes(4, 4, 8, 5, 5, {1, 1, 1, 1, 1})},
        {"lengths short of the size", IndexBytes(2, 4, 8, 14, 2, {8, 5})},
        {"lengths beyond the size", IndexBytes(2, 4, 8, 12, 2, {8, 5})},
        {"lengths beyond a huge size", IndexBytes(1, 1, 0xFFFFFFFF, ~0ull, 2, {0xFFFFFFFF, 1})},
        {"count above the chunks", IndexBytes(2, 4, 8, 13, 3, {8, 5})},
        {"count below the chunks", IndexBytes(2, 4, 8, 13, 1, {8, 5})},
        {"absurd count", IndexBytes(2, 4, 8, 13, ~0ull / 36 + 2, {8, 5})},
        {"count that wraps times 36", IndexBytes(2, 4, 8, 13, (1ull << 62) + 2, {8, 5})},
    };
    for (const auto& c : cases) EXPECT_FALSE(ParseChunkIndex(c.bytes)) << c.what;
}

// The one verdict on an index as the launcher would use it: the bytes the manifest names, exactly
// an index, cut by the launcher's rule, of the file's size.
TEST(ChunkIndexTest, TheVerdictTakesOnlyWhatTheLauncherCanUse) {
    using updater::chunks::IndexVerdict;
    using updater::chunks::JudgeChunkIndex;
    const std::string bytes = RandomBytes(300 * 1024, 3);
    const std::string index = ChunkIndexBytes(Cut(bytes, kCutRule));
    // The named digest and size describe the serialized index, while `fileSize` in the cases
    // describes the file that was cut.
    const std::string digest = hex::Lower(DigestOf(index));
    const std::string otherRule = ChunkIndexBytes(Cut(bytes, kSmallRule));
    // Both chunks are one byte long. The second may be short because it ends the file, but the
    // first falls below the minimum, so parsing must fail although the rule and the size agree.
    const std::string oneByte =
        IndexBytes(kCutRule.minimum, kCutRule.average, kCutRule.maximum, 2, 2, {1, 1});
    const struct {
        const char* what;
        std::string bytes;
        std::uint64_t fileSize;
        // An empty optional means that nothing was named, and the index must then be judged
        // without that comparison.
        std::optional<std::string> sha256;
        std::optional<std::uint64_t> size;
        IndexVerdict verdict;
    } cases[] = {
        {"as named", index, bytes.size(), digest, index.size(), IndexVerdict::Usable},
        {"nothing named", index, bytes.size(), std::nullopt, std::nullopt, IndexVerdict::Usable},
        {"another digest", index, bytes.size(), std::string(64, '0'), index.size(),
         IndexVerdict::NotTheNamedBytes},
        {"another size", index, bytes.size(), digest, index.size() + 1,
         IndexVerdict::NotTheNamedBytes},
        {"not an index", "CHUNKS1\n", bytes.size(), std::nullopt, std::nullopt,
         IndexVerdict::NotAnIndex},
        {"chunks below the launcher's minimum", oneByte, 2, std::nullopt, std::nullopt,
         IndexVerdict::NotAnIndex},
        {"another rule", otherRule, bytes.size(), std::nullopt, std::nullopt,
         IndexVerdict::OtherRule},
        {"a file of another size", index, bytes.size() + 1, digest, index.size(),
         IndexVerdict::OtherSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const updater::chunks::IndexCheck check =
            JudgeChunkIndex(c.bytes, c.fileSize, c.sha256, c.size);
        EXPECT_EQ(check.verdict, c.verdict);
        // The parsed index is handed out only with the Usable verdict, so a caller cannot pick up
        // one that was refused for its rule or size.
        EXPECT_EQ(check.index.has_value(), c.verdict == IndexVerdict::Usable);
    }
}

}  // namespace
