/*
 * Checks the index that splits changed chunks of a file into finer pieces, from its byte form up
 * to the download it saves. The first tests build an index by hand, write it, break it in one way
 * at a time and judge it against the chunk index it refines. The later ones cut random bytes for
 * real and compare the pieces with the source string. Match joins the parts: it cuts an installed
 * and a next version, works out from digests what is lacking, lets the fine match plan copies and
 * ranges, and rebuilds the next version from that plan. Random input comes from fixed seeds, so a
 * failure repeats.
 */
#include "updater/contract/chunks/fine_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "text/hex.h"
#include "updater/contract/chunks/chunk_index.h"
#include "updater/contract/chunks/cutter.h"
#include "updater/fetch/fine_match.h"

namespace {

using namespace updater::chunks;

// The C++ standard fixes the sequence of mt19937_64, so a seed gives the same bytes with any
// standard library. That matters because chunk borders, and so the chunk counts asserted below,
// depend on the content.
std::string RandomBytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
    return bytes;
}

ChunkIndex Cut(const std::string& bytes) {
    Cutter cutter;
    cutter.Add(bytes.data(), bytes.size());
    return cutter.Finish();
}

// The reader keeps a reference to `bytes`, so the string must outlive it. A temporary is fine only
// when the reader is used up within the same full expression, as in the EXPECT_THROW lines below.
std::function<std::size_t(char*, std::size_t)> Stream(const std::string& bytes) {
    // The position is shared, because std::function may be copied on its way into the cutter and
    // every copy must go on from the same place.
    auto at = std::make_shared<std::size_t>(0);
    return [&bytes, at](char* buffer, std::size_t size) {
        // At the end of the string this becomes 0, which tells the caller that the stream is over.
        const std::size_t got = std::min(size, bytes.size() - *at);
        std::memcpy(buffer, bytes.data() + *at, got);
        *at += got;
        return got;
    };
}

platform::Sha256::Digest DigestOf(std::string_view bytes) {
    platform::Sha256 digest;
    digest.Update(bytes.data(), bytes.size());
    return digest.Finish();
}

std::set<platform::Sha256::Digest> Digests(const ChunkIndex& index) {
    std::set<platform::Sha256::Digest> digests;
    for (const Chunk& chunk : index.chunks) digests.insert(chunk.digest);
    return digests;
}

// A small fine index by hand: a file of three chunks of which the second is refined.
ChunkIndex ThreeChunks() {
    // The file size starts at 0 and doubles as the running offset: the chunks land at 0, 20000 and
    // 23000, and the size ends at 63000.
    ChunkIndex index{kCutRule, 0, {}};
    for (std::uint32_t length : {20000u, 3000u, 40000u}) {
        index.chunks.push_back({index.fileSize, length, DigestOf(std::to_string(length))});
        index.fileSize += length;
    }
    return index;
}

// Must agree with ThreeChunks: 63000 bytes, 3 chunks, and chunk 1 split into 2000 + 1000 = 3000
// bytes. Offsets of the pieces count from the start of their chunk, not of the file.
FineIndex RefiningSecond() {
    return {kFineCutRule, 63000, 3, {{1, {{0, 2000, DigestOf("a")}, {2000, 1000, DigestOf("b")}}}}};
}

TEST(FineIndexTest, BytesReadAsThemselves) {
    const FineIndex index = RefiningSecond();
    const std::string bytes = FineIndexBytes(index);
    EXPECT_EQ(bytes.substr(0, 8), std::string("CHUNKF1\n", 8));
    // 128 bytes in total. Each of the two fine chunks takes 36: a 32-byte SHA-256 digest and 4
    // bytes more.
    EXPECT_EQ(bytes.size(), 8 + 12 + 24 + 12 + 2 * 36u);
    const std::optional<FineIndex> read = ParseFineIndex(bytes);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->refined.size(), 1u);
    EXPECT_EQ(read->refined[0].chunk, 1u);
    EXPECT_EQ(read->refined[0].pieces[1].offset, 2000u);
    EXPECT_EQ(read->refined[0].pieces[1].digest, DigestOf("b"));
    EXPECT_EQ(FineIndexBytes(*read), bytes);
}

// Each way an index breaks its rules, made from a good one.
TEST(FineIndexTest, RefusesWhatBreaksItsRules) {
    const std::string good = FineIndexBytes(RefiningSecond());
    // Without this check, a parser that refuses everything would pass the whole table.
    ASSERT_TRUE(ParseFineIndex(good));
    // Changes a fresh copy each time, so no case inherits the damage of another. It relies on
    // FineIndexBytes writing a broken index without complaint.
    const auto with = [](const std::function<void(FineIndex&)>& change) {
        FineIndex index = RefiningSecond();
        change(index);
        return FineIndexBytes(index);
    };
    // Its single piece of 1000 bytes does not cover the 40000 bytes of chunk 2. Parsing accepts
    // that, since the bytes carry no chunk lengths; only JudgeFineIndex has the chunk index to
    // compare with.
    const auto second = [](FineIndex& index) {
        index.refined.push_back({2, {{0, 1000, DigestOf("c")}}});
    };
    // Most rows bend one field of the good index, the others cut or patch its bytes. The row with
    // the count replaces bytes 36 to 43 and keeps the total at 128, so the parser meets a huge
    // count with far too few bytes behind it.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"wrong header", "CHUNKS1\n" + good.substr(8)},
        {"rule out of order", with([](FineIndex& i) {
             i.rule = {4096, 1024, 16384};
         })},
        {"rule of minimum 0", with([](FineIndex& i) {
             i.rule = {0, 1024, 16384};
         })},
        {"chunk number at the count", with([](FineIndex& i) { i.refined[0].chunk = 3; })},
        {"chunk numbers not ascending", with([&](FineIndex& i) {
             second(i);
             // Equal to the number of the first refined chunk, so a duplicate is refused as well:
             // the order has to be strictly ascending.
             i.refined[1].chunk = 1;
         })},
        {"no fine chunks", with([](FineIndex& i) { i.refined[0].pieces.clear(); })},
        {"fine chunk of 0 bytes", with([](FineIndex& i) { i.refined[0].pieces[1].length = 0; })},
        {"fine chunk above the maximum",
         with([](FineIndex& i) { i.refined[0].pieces[1].length = kFineCutRule.maximum + 1; })},
        {"short fine chunk not last",
         with([](FineIndex& i) { i.refined[0].pieces[0].length = kFineCutRule.minimum - 1; })},
        {"more bytes than the file", with([](FineIndex& i) { i.fileSize = 2999; })},
        {"bytes missing", good.substr(0, good.size() - 1)},
        {"bytes left over", good + "x"},
        {"count beyond the bytes", good.substr(0, 36) + std::string("\xff\xff\xff\x0f", 4) +
                                       std::string(4, '\0') + good.substr(44)},
        {"header only, cut short", good.substr(0, 20)},
    };
    for (const auto& broken : cases) {
        EXPECT_FALSE(ParseFineIndex(broken.bytes)) << broken.name;
    }
    // Two refined chunks in order are fine: the table above breaks one rule each.
    EXPECT_TRUE(ParseFineIndex(with(second)));
}

TEST(FineIndexTest, JudgedAgainstTheChunkIndexItRefines) {
    const ChunkIndex index = ThreeChunks();
    const std::string bytes = FineIndexBytes(RefiningSecond());
    const std::string sha256 = hex::Lower(DigestOf(bytes));
    ChunkIndex otherSize = index;
    // Size and last chunk grow together, so this index stays consistent in itself and differs from
    // the fine index only in its file size of 63001.
    otherSize.fileSize += 1;
    otherSize.chunks.back().length += 1;
    ChunkIndex moreChunks = index;
    moreChunks.chunks.push_back({index.fileSize, 5, {}});
    moreChunks.fileSize += 5;
    ChunkIndex otherLength = index;
    // 3001 + 39999 keeps the sum at 43000, so file size and chunk count still match. Only the
    // comparison of the refined chunk's 3001 bytes with its pieces' 3000 can tell the two apart.
    otherLength.chunks[1].length = 3001;
    otherLength.chunks[2].length = 39999;
    FineIndex otherRule = RefiningSecond();
    // Differs from kFineCutRule yet is in ascending order, so it parses and reaches the check for
    // OtherRule instead of ending as NotAnIndex.
    otherRule.rule = {1024, 4096, 32768};
    const struct {
        const char* name;
        std::string bytes;
        const ChunkIndex* index;
        std::optional<std::string> sha256;
        std::optional<std::uint64_t> size;
        FineVerdict verdict;
    } cases[] = {
        {"named", bytes, &index, sha256, bytes.size(), FineVerdict::Usable},
        {"unnamed", bytes, &index, std::nullopt, std::nullopt, FineVerdict::Usable},
        {"other digest", bytes, &index, std::string(64, '0'), bytes.size(),
         FineVerdict::NotTheNamedBytes},
        {"other size", bytes, &index, sha256, bytes.size() + 1, FineVerdict::NotTheNamedBytes},
        {"not an index", "CHUNKF1\n", &index, std::nullopt, std::nullopt, FineVerdict::NotAnIndex},
        {"other rule", FineIndexBytes(otherRule), &index, std::nullopt, std::nullopt,
         FineVerdict::OtherRule},
        {"file of another size", bytes, &otherSize, std::nullopt, std::nullopt,
         FineVerdict::OtherIndex},
        {"more chunks", bytes, &moreChunks, std::nullopt, std::nullopt, FineVerdict::OtherIndex},
        {"chunk of another length", bytes, &otherLength, std::nullopt, std::nullopt,
         FineVerdict::OtherIndex},
    };
    for (const auto& c : cases) {
        // With no digest or size given, the check of the named bytes does not apply, and the
        // verdict rests on the content alone.
        const FineCheck check = JudgeFineIndex(c.bytes, *c.index, c.sha256, c.size);
        EXPECT_EQ(check.verdict, c.verdict) << c.name;
        EXPECT_EQ(check.index.has_value(), c.verdict == FineVerdict::Usable) << c.name;
    }
}

TEST(FineIndexTest, CutsTheChangedChunksByTheFineRule) {
    const std::string bytes = RandomBytes(1024 * 1024, 7);
    const ChunkIndex index = Cut(bytes);
    ASSERT_GT(index.chunks.size(), 4u);
    std::vector<bool> changed(index.chunks.size(), false);
    // An unchanged chunk lies between the two, so the cutter has to skip bytes of the stream and
    // start afresh at the next changed chunk. The assertion above makes sure that number 3 exists.
    changed[1] = changed[3] = true;
    const FineIndex fine = CutFineIndex(index, changed, Stream(bytes));
    ASSERT_EQ(fine.refined.size(), 2u);
    for (const RefinedChunk& refined : fine.refined) {
        const Chunk& chunk = index.chunks[refined.chunk];
        std::uint64_t offset = 0;
        for (const Chunk& piece : refined.pieces) {
            // Pieces must follow each other without a gap from offset 0, and the sum checked after
            // the loop shows that they end exactly where the chunk does.
            ASSERT_EQ(piece.offset, offset);
            EXPECT_EQ(piece.digest, DigestOf(std::string_view(bytes).substr(
                                        chunk.offset + piece.offset, piece.length)));
            offset += piece.length;
        }
        EXPECT_EQ(offset, chunk.length);
        EXPECT_GT(refined.pieces.size(), 3u);
    }
    EXPECT_EQ(JudgeFineIndex(FineIndexBytes(fine), index).verdict, FineVerdict::Usable);
    EXPECT_THROW(CutFineIndex(index, changed, Stream(bytes.substr(1))), std::runtime_error);
    // The changed chunks themselves are intact here. The error shows that the stream is checked to
    // its end, not just up to the last changed chunk.
    EXPECT_THROW(CutFineIndex(index, changed, Stream(bytes + "x")), std::runtime_error);
}

// A release before and after an edit, as the launcher sees it: what it lacks after the chunks of
// the installed copy, and what the fine match leaves of that.
struct Outcome {
    // Bytes in chunks of the new version whose digest the installed copy does not have, which is
    // what a download without the fine match would fetch.
    std::uint64_t lacking = 0;
    std::uint64_t fetched = 0;
};

Outcome Match(const std::string& installed, const std::string& next, bool refine) {
    const ChunkIndex held = Cut(installed);
    const ChunkIndex index = Cut(next);
    const std::set<platform::Sha256::Digest> heldDigests = Digests(held);
    const std::set<platform::Sha256::Digest> newDigests = Digests(index);
    std::vector<bool> lacking;
    Outcome outcome;
    for (const Chunk& chunk : index.chunks) {
        // Compared by digest and not by position, so a chunk that merely moved counts as held.
        lacking.push_back(heldDigests.count(chunk.digest) == 0);
        if (lacking.back()) outcome.lacking += chunk.length;
    }
    std::vector<ByteRange> regions;
    for (const Chunk& chunk : held.chunks) {
        // Installed chunks with no equal in the new version. These are the places where single
        // fine chunks may still be found.
        if (newDigests.count(chunk.digest) == 0) regions.push_back({chunk.offset, chunk.length});
    }
    const FineIndex fine = refine
                               ? CutFineIndex(index, lacking, Stream(next))
                               : FineIndex{kFineCutRule, index.fileSize, index.chunks.size(), {}};
    const FineMatch match = MatchFine(
        index, lacking, fine, regions, [&](std::uint64_t at, char* buffer, std::size_t size) {
            // A read near the end of the installed copy returns fewer bytes than asked for.
            const std::size_t got = std::min<std::size_t>(size, installed.size() - at);
            std::memcpy(buffer, installed.data() + at, got);
            return got;
        });
    // The copies and the ranges fetched tile the lacking bytes exactly; every copy brings the
    // new file's bytes; the new file is whole from the held chunks, the copies and the ranges.
    std::string built(next.size(), '\0');
    // Counts how often each byte of the new file is written, so that both gaps and overlaps show
    // up.
    std::vector<int> filled(next.size(), 0);
    for (std::size_t i = 0; i < index.chunks.size(); ++i) {
        if (lacking[i]) continue;
        const Chunk& chunk = index.chunks[i];
        // Taking the bytes from `next` is the same as taking them from the installed copy, because
        // the digests are equal.
        built.replace(chunk.offset, chunk.length, next, chunk.offset, chunk.length);
        for (std::uint64_t b = 0; b < chunk.length; ++b) ++filled[chunk.offset + b];
    }
    std::uint64_t lastEnd = 0;
    for (const FineCopy& copy : match.copies) {
        // Copies may touch but not overlap, and they come in order of their place in the new file.
        EXPECT_GE(copy.newOffset, lastEnd);
        lastEnd = copy.newOffset + copy.length;
        built.replace(copy.newOffset, copy.length, installed, copy.installedOffset, copy.length);
        for (std::uint64_t b = 0; b < copy.length; ++b) ++filled[copy.newOffset + b];
    }
    lastEnd = 0;
    for (const ByteRange& range : match.fetch) {
        // Fetched ranges must have a gap between them, so neighbours have to be joined into one.
        // The first range is left out because it may start at 0, where `lastEnd` also begins.
        if (&range != &match.fetch.front()) {
            EXPECT_GT(range.offset, lastEnd) << "ranges apart and in order";
        }
        lastEnd = range.offset + range.length;
        built.replace(range.offset, range.length, next, range.offset, range.length);
        for (std::uint64_t b = 0; b < range.length; ++b) ++filled[range.offset + b];
        outcome.fetched += range.length;
    }
    // A byte missed counts 0 and a byte written twice counts 2, and either makes the number of
    // ones fall short of the size.
    EXPECT_EQ(std::count(filled.begin(), filled.end(), 1), static_cast<long>(next.size()))
        << "every byte filled once";
    // A plain bool keeps gtest from printing megabytes of random bytes when the two differ.
    EXPECT_TRUE(built == next);
    return outcome;
}

TEST(FineMatchTest, FetchesLittleMoreThanTheEdit) {
    const std::string a = RandomBytes(2 * 1024 * 1024, 11);
    const std::size_t at = 1000 * 1000;
    const std::string fresh = RandomBytes(300 * 1024, 12);
    const struct {
        const char* name;
        std::string b;
        bool refine;
        // What may be fetched at most, and at least.
        std::uint64_t most;
        // The lower bound holds because random bytes that are new cannot come from the installed
        // copy.
        std::uint64_t least;
    } cases[] = {
        {"overwrite in the middle of a chunk",
         a.substr(0, at) + fresh.substr(0, 100) + a.substr(at + 100), true,
         3 * kFineCutRule.maximum, 100},
        {"insert that shifts the bytes after it",
         a.substr(0, at) + fresh.substr(0, 1000) + a.substr(at), true,
         3 * kFineCutRule.maximum + 1000, 1000},
        {"delete", a.substr(0, at) + a.substr(at + 1000), true, 3 * kFineCutRule.maximum, 1},
        {"wholly new chunks", a.substr(0, at) + fresh + a.substr(at), true,
         fresh.size() + 3 * kFineCutRule.maximum, fresh.size()},
        {"edits at both ends",
         fresh.substr(0, 10) + a.substr(10, a.size() - 20) + fresh.substr(10, 10), true,
         4 * kFineCutRule.maximum, 20},
        {"an empty fine index", a.substr(0, at) + fresh.substr(0, 100) + a.substr(at + 100), false,
         0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = Match(a, c.b, c.refine);
        // Had the edit changed no chunk, the upper bounds would hold without testing anything.
        ASSERT_GT(outcome.lacking, 0u);
        if (c.refine) {
            EXPECT_LE(outcome.fetched, c.most) << "of " << outcome.lacking << " lacking";
            EXPECT_GE(outcome.fetched, c.least);
        } else {
            // With nothing refined there is nothing to copy, so the whole of every lacking chunk
            // is fetched.
            EXPECT_EQ(outcome.fetched, outcome.lacking);
        }
    }
}

// Where the installed copy repeats itself (a run of zeros cut into many equal fine chunks), each
// wanted fine chunk is still filled by one copy, and the copies never overlap.
TEST(FineMatchTest, RepeatedFineChunksFillEachPlaceOnce) {
    std::string a = RandomBytes(2 * 1024 * 1024, 13);
    a.replace(900 * 1000, 300 * 1024, std::string(300 * 1024, '\0'));
    std::string b = a;
    // The edit at 1000000 falls inside the run of zeros, which covers 900000 up to 1207200. The
    // pieces around it therefore have many equal candidates in the installed copy.
    b.replace(1000 * 1000, 100, RandomBytes(100, 14));
    const Outcome outcome = Match(a, b, true);
    ASSERT_GT(outcome.lacking, 0u);
    EXPECT_LE(outcome.fetched, 3 * kFineCutRule.maximum);
}

}  // namespace
