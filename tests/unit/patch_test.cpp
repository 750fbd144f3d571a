// A changed file built from its installed copy, with connections kept: only the changed pieces
// travel, and every answer of the server that does not lead to the checked file falls back to
// the whole file. The server tree is laid out as the publisher writes it: the fixed path, the
// content path and the chunk indexes of both releases.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http_test_server.h"
#include "platform/digest.h"
#include "recording_ui.h"
#include "temp_dir.h"
#include "text/hex.h"
#include "updater/contract/chunks/cutter.h"
#include "updater/contract/chunks/fine_index.h"
#include "updater/contract/server_layout.h"
#include "updater/fetch/download.h"
#include "updater/fetch/file_fetch.h"
#include "updater/progress.h"

namespace {

using test_support::HttpTestServer;
using test_support::Reply;
using updater::PatchFacts;
using updater::TransferOutcome;
using Strings = std::vector<std::string>;

std::string Sha256Hex(const std::string& content) {
    platform::Sha256 digest;
    digest.Update(content.data(), content.size());
    return hex::Lower(digest.Finish());
}

std::string IndexOf(const std::string& content) {
    updater::chunks::Cutter cutter;
    cutter.Add(content.data(), content.size());
    return updater::chunks::ChunkIndexBytes(cutter.Finish());
}

updater::ChunkIndexReference ReferenceTo(const std::string& index) {
    return {Sha256Hex(index), index.size()};
}

std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

// The new release of `old`: 4 KiB overwritten in three places, 1 KiB inserted and deleted
// elsewhere.
std::string Changed(const std::string& old) {
    std::string changed = old;
    for (const std::size_t at : {300000u, 1400000u, 2900000u}) {
        changed.replace(at, 4096, RandomBytes(4096, static_cast<unsigned>(at)));
    }
    changed.insert(800000, RandomBytes(1024, 7));
    changed.erase(2000000, 1024);
    return changed;
}

// No case here waits for a stall: the limit only ends a test that went wrong sooner than the
// program's 30 s. A shorter one failed sound patches on a loaded machine (a sanitizer build beside
// the Windows tests on two cores), where the test server's threads went seconds without a turn.
constexpr int kStallLimit = 10000;

// 3 MiB installed, and its new release.
const std::string kOld = RandomBytes(3 * 1024 * 1024, 1);
const std::string kNew = Changed(kOld);
const std::string kNewDigest = Sha256Hex(kNew);
const std::string kOldDigest = Sha256Hex(kOld);
const std::string kNewIndex = IndexOf(kNew);
const std::string kOldIndex = IndexOf(kOld);
const std::string kContentPath = updater::ContentRequestPath(kNewDigest);
const std::string kIndexPath = updater::ChunkIndexRequestPath(kNewDigest);
const std::string kFixedPath = "/listen/Calvenor/a.pak";

class PatchTest : public ::testing::Test {
  protected:
    PatchTest() {
        data.Write("a.pak", kOld);
        Publish(kNew);
        server.ServeFiles("/listen/", tree.path().string());
    }

    // The server tree with `content` as the new release's file at its content path (the fixed
    // path always holds the new file).
    void Publish(const std::string& content) {
        tree.Write("Calvenor/a.pak", kNew);
        tree.Write("Calvenor-content/" + kNewDigest, content);
        tree.Write("Calvenor-content/" + kNewDigest + ".chunks", kNewIndex);
        tree.Write("Calvenor-content/" + kOldDigest + ".chunks", kOldIndex);
    }

    TransferOutcome Fetch(int connections = 4,
                          std::optional<updater::EntryProgress> progress = {}) {
        updater::http::TimeLimits limits;
        limits.stallTimeoutMs = kStallLimit;
        // A cut piece is tried again after a few milliseconds in place of the program's second.
        limits.resumePauseMs = 5;
        updater::Downloads downloads("127.0.0.1:" + std::to_string(server.Port()), data.Windows(),
                                     ui, connections, limits);
        downloads.Start("a.pak", kNewDigest, size, true, progress, facts);
        return downloads.WaitForOne().outcome;
    }

    // The pieces asked for ("Range: bytes=a-b"), each as its first and last byte, in the order
    // of the requests.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> PieceRanges() const {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
        for (const std::string& request : server.Requests()) {
            const std::size_t at = request.find("\r\nRange: bytes=");
            if (at == std::string::npos) continue;
            const std::size_t dash = request.find('-', at);
            const std::size_t end = request.find("\r\n", at + 2);
            if (dash + 1 == end) continue;
            ranges.emplace_back(std::stoull(request.substr(at + 15, dash - at - 15)),
                                std::stoull(request.substr(dash + 1, end - dash - 1)));
        }
        return ranges;
    }
    // The bytes the pieces asked for add up to.
    std::uint64_t PieceBytes() const {
        std::uint64_t bytes = 0;
        for (const auto& [first, last] : PieceRanges()) bytes += last - first + 1;
        return bytes;
    }
    // Requests for `path` that ask for the whole file: without Range, or for the rest of the
    // bytes kept ("Range: bytes=N-").
    long WholeRequests(const std::string& path) const {
        long count = 0;
        for (const std::string& request : server.Requests()) {
            if (test_support::RequestTarget(request) != path) continue;
            const std::size_t at = request.find("\r\nRange: ");
            if (at == std::string::npos ||
                request.find("-\r\n", at) < request.find("\r\n", at + 2)) {
                ++count;
            }
        }
        return count;
    }
    bool Requested(const std::string& path) const {
        const Strings paths = server.RequestPaths();
        return std::find(paths.begin(), paths.end(), path) != paths.end();
    }

    TempDir data{"data"};
    TempDir tree{"server"};
    HttpTestServer server;
    RecordingUi ui;
    PatchFacts facts{ReferenceTo(kNewIndex), kOldDigest, ReferenceTo(kOldIndex), kOld.size(),
                     std::nullopt};
    // The new file's size as the manifest gives it.
    std::optional<std::uint64_t> size = kNew.size();
};

// Which chunks the installed copy holds: its release's index tells where the copy has the size
// that release gives it; else the copy is cut. Either way only the changed pieces travel, and
// the installed copy is never written before the new file replaces it.
TEST_F(PatchTest, FetchesOnlyTheChangedPieces) {
    struct Case {
        const char* what;
        std::function<void(PatchFacts&, TempDir&)> change;
        bool installedIndexAsked;
    };
    for (const Case& c : std::vector<Case>{
             {"the installed release's index", [](PatchFacts&, TempDir&) {}, true},
             {"an installed copy of another size is cut",
              [](PatchFacts&f, TempDir&) { f.installedSize = kOld.size() + 1; }, false},
             {"no installed index: the copy is cut",
              [](PatchFacts&f, TempDir&) { f.installedIndex.reset(); }, false},
             {"an installed index that cannot be had: the copy is cut",
              [](PatchFacts&, TempDir&t) {
                  std::filesystem::remove(t.path() / "Calvenor-content" / (kOldDigest + ".chunks"));
              },
              true}}) {
        SCOPED_TRACE(c.what);
        data.Write("a.pak", kOld);
        Publish(kNew);
        facts = PatchFacts{ReferenceTo(kNewIndex), kOldDigest, ReferenceTo(kOldIndex), kOld.size(),
                           std::nullopt};
        c.change(facts, tree);
        const std::size_t before = server.Requests().size();
        const std::uint64_t piecesBefore = PieceBytes();
        EXPECT_EQ(Fetch(), TransferOutcome::Fetched);
        EXPECT_TRUE(data.Read("a.pak") == kNew);
        EXPECT_FALSE(data.Exists("a.pak.partial"));
        EXPECT_EQ(ui.Boxes(), Strings{});
        Strings paths = server.RequestPaths();
        paths.erase(paths.begin(), paths.begin() + static_cast<long>(before));
        // The new index first, or beside the installed release's.
        EXPECT_TRUE(paths[0] == kIndexPath || (c.installedIndexAsked && paths[1] == kIndexPath));
        EXPECT_EQ(
            std::count(paths.begin(), paths.end(), updater::ChunkIndexRequestPath(kOldDigest)),
            c.installedIndexAsked ? 1 : 0);
        for (const std::string& path : paths) EXPECT_NE(path, kFixedPath);
        EXPECT_EQ(WholeRequests(kContentPath), 0);
        // The five changes touch a few chunks of about 64 KiB each.
        EXPECT_GT(PieceBytes() - piecesBefore, 0u);
        EXPECT_LT(PieceBytes() - piecesBefore, kNew.size() / 4);
    }
}

// The fine index of `content` (the new release) as the publisher writes it against `old`: the
// chunks of `content` that `old` lacks, each cut by the fine rule. `cut`: the bytes cut, which
// are `content` unless a test makes the index lie.
std::string FineIndexOf(const std::string& content, const std::string& old,
                        const std::string& cut) {
    namespace chunks = updater::chunks;
    const chunks::ChunkIndex index = *chunks::ParseChunkIndex(IndexOf(content));
    std::set<platform::Sha256::Digest> held;
    const chunks::ChunkIndex oldIndex = *chunks::ParseChunkIndex(IndexOf(old));
    for (const chunks::Chunk& chunk : oldIndex.chunks) held.insert(chunk.digest);
    std::vector<bool> changed;
    for (const chunks::Chunk& chunk : index.chunks) changed.push_back(!held.count(chunk.digest));
    std::size_t at = 0;
    return chunks::FineIndexBytes(
        chunks::CutFineIndex(index, changed, [&](char* buffer, std::size_t size) {
            const std::size_t got = std::min(size, cut.size() - at);
            std::copy_n(cut.data() + at, got, buffer);
            at += got;
            return got;
        }));
}

// With a fine index only the fine chunks around each edit travel; a fine index the launcher
// cannot use leaves the patch as it is without one, and one whose fine chunks lie ends in the
// whole file, as the new file's digest decides.
TEST_F(PatchTest, AFineIndexLeavesOnlyTheBytesAroundEachEdit) {
    const std::string finePath = updater::FineIndexRequestPath(kNewDigest);
    const std::string fine = FineIndexOf(kNew, kOld, kNew);
    // The first edit's bytes as the installed copy has them: the fine index says they did not
    // change.
    std::string reverted = kNew;
    reverted.replace(300000, 4096, kOld, 300000, 4096);
    std::string otherDigest = fine;
    otherDigest.back() ^= 1;
    enum class Outcome { Fine, Coarse, Whole };
    struct Case {
        const char* what;
        std::optional<std::string> served;  // none: 404
        std::string named;
        Outcome outcome;
        int connections = 4;
    };
    // The coarse patch first, for the bytes it fetches.
    facts.fineIndex.reset();
    const std::uint64_t coarseStart = PieceBytes();
    ASSERT_EQ(Fetch(), TransferOutcome::Fetched);
    const std::uint64_t coarse = PieceBytes() - coarseStart;
    for (const Case& c : std::vector<Case>{
             {"a fine index", fine, fine, Outcome::Fine},
             {"a fine index on one connection", fine, fine, Outcome::Fine, 1},
             {"not served", std::nullopt, fine, Outcome::Coarse},
             {"not the bytes named", otherDigest, otherDigest.substr(1), Outcome::Coarse},
             {"refining another file's index", FineIndexOf(kNew + "x", kOld, kNew + "x"),
              FineIndexOf(kNew + "x", kOld, kNew + "x"), Outcome::Coarse},
             {"not a fine index", kNewIndex, kNewIndex, Outcome::Coarse},
             {"fine chunks that lie", FineIndexOf(kNew, kOld, reverted),
              FineIndexOf(kNew, kOld, reverted), Outcome::Whole}}) {
        SCOPED_TRACE(c.what);
        data.Write("a.pak", kOld);
        Publish(kNew);
        std::filesystem::remove(tree.path() / "Calvenor-content" / (kNewDigest + ".fine"));
        if (c.served) tree.Write("Calvenor-content/" + kNewDigest + ".fine", *c.served);
        facts.fineIndex = ReferenceTo(c.named);
        const std::uint64_t piecesBefore = PieceBytes();
        const long wholeBefore = WholeRequests(kContentPath);
        const std::size_t before = server.Requests().size();
        EXPECT_EQ(Fetch(c.connections), TransferOutcome::Fetched);
        EXPECT_TRUE(data.Read("a.pak") == kNew);
        EXPECT_FALSE(data.Exists("a.pak.partial"));
        EXPECT_EQ(ui.Boxes(), Strings{});
        Strings paths = server.RequestPaths();
        paths.erase(paths.begin(), paths.begin() + static_cast<long>(before));
        EXPECT_EQ(std::count(paths.begin(), paths.end(), finePath), 1);
        const std::uint64_t pieces = PieceBytes() - piecesBefore;
        EXPECT_EQ(WholeRequests(kContentPath) - wholeBefore, c.outcome == Outcome::Whole ? 1 : 0);
        if (c.outcome == Outcome::Fine) {
            // Five edits of at most 4 KiB, each with a few fine chunks of at most 16 KiB around.
            EXPECT_LT(pieces, 5 * (4096 + 3 * updater::chunks::kFineCutRule.maximum));
            EXPECT_LT(pieces * 3, coarse);
            EXPECT_GE(pieces, 3 * 4096u + 1024);
        } else if (c.outcome == Outcome::Coarse) {
            EXPECT_EQ(pieces, coarse);
        }
    }
}

// A server gone during the pieces of a fine match: what is asked for again lies within the pieces
// of the match (the bytes of the chunks not complete that no copy places, never their whole
// chunks), and the file built is the new one, without the whole file.
TEST_F(PatchTest, ACutDuringAFineMatchAsksAgainOnlyWhatNoCopyPlaces) {
    const std::string fine = FineIndexOf(kNew, kOld, kNew);
    tree.Write("Calvenor-content/" + kNewDigest + ".fine", fine);
    facts.fineIndex = ReferenceTo(fine);
    ASSERT_EQ(Fetch(1), TransferOutcome::Fetched);
    const auto matched = PieceRanges();
    ASSERT_FALSE(matched.empty());

    data.Write("a.pak", kOld);
    test_support::Adjustment cut;
    cut.closeAfter = 2000;
    cut.cutReplies = 1;
    server.Adjust(kContentPath, cut);
    const std::size_t before = matched.size();
    EXPECT_EQ(Fetch(1), TransferOutcome::Fetched);
    EXPECT_TRUE(data.Read("a.pak") == kNew);
    EXPECT_FALSE(data.Exists("a.pak.partial"));
    EXPECT_EQ(ui.Boxes(), Strings{});
    EXPECT_EQ(WholeRequests(kContentPath), 0);
    const auto ranges = PieceRanges();
    // The match's pieces once, and after the cut again what of them was not in place.
    EXPECT_GT(ranges.size() - before, matched.size());
    for (std::size_t i = before; i < ranges.size(); ++i) {
        const auto [first, last] = ranges[i];
        EXPECT_TRUE(std::any_of(
            matched.begin(), matched.end(),
            [&](const auto& piece) { return piece.first <= first && last <= piece.second; }))
            << first << "-" << last;
    }
}

// The pieces run side by side, as many at once as the connections allow: the server holds its
// replies until the index's two requests and four pieces have come in.
TEST_F(PatchTest, ThePiecesRunSideBySide) {
    test_support::Adjustment held;
    held.holdUntilRequests = 6;
    server.Adjust(kContentPath, held);
    EXPECT_EQ(Fetch(4), TransferOutcome::Fetched);
    EXPECT_TRUE(data.Read("a.pak") == kNew);
    EXPECT_EQ(server.MostWaiting(), 4u);
}

// Both indexes travel side by side: the server holds the new index back until the installed
// release's has been asked for too, longer than the stall limit. Asked for one after the other,
// the new index would stall and the whole file would follow.
TEST_F(PatchTest, BothIndexesTravelSideBySide) {
    test_support::Adjustment held;
    held.holdUntilRequests = 2;
    held.holdLimitMs = 3000;
    server.Adjust(kIndexPath, held);
    EXPECT_EQ(Fetch(4), TransferOutcome::Fetched);
    EXPECT_TRUE(data.Read("a.pak") == kNew);
    EXPECT_EQ(WholeRequests(kContentPath), 0);
    EXPECT_GT(PieceBytes(), 0u);
}

// Each answer of the server, and what the download makes of it: the checked new file, or
// "Message_Connect_Fail" with the installed copy kept. One connection, so that the pieces go
// one after the other and a scripted answer meets them in order.
struct FallbackCase {
    const char* what;
    std::function<void(HttpTestServer&, PatchFacts&, PatchTest&)> serve;
    TransferOutcome outcome;
    // Requests without Range for the content path; the fixed path's are asked only where the
    // content path is missing.
    long wholeRequests;
};

void PrintTo(const FallbackCase& c, std::ostream* out) { *out << c.what; }

class PatchFallbackTest : public PatchTest, public ::testing::WithParamInterface<FallbackCase> {
  public:
    void Republish(const std::string& content) { Publish(content); }
};

TEST_P(PatchFallbackTest, EndsWithTheCheckedFileOrTheInstalledCopy) {
    const FallbackCase& c = GetParam();
    c.serve(server, facts, *this);
    EXPECT_EQ(Fetch(1), c.outcome);
    const bool fetched = c.outcome == TransferOutcome::Fetched;
    EXPECT_TRUE(data.Read("a.pak") == (fetched ? kNew : kOld));
    EXPECT_EQ(ui.Boxes(), fetched ? Strings{} : Strings{"Message_Connect_Fail"});
    EXPECT_FALSE(data.Exists("a.pak.partial"));
    EXPECT_EQ(WholeRequests(kContentPath), c.wholeRequests);
}

const std::string kOtherIndex = IndexOf(kNew + "x");
// The new file cut into chunks of 16 bytes, an index within its size limit: cutting a large
// installed copy by that rule would hold a chunk for every 16 bytes of it.
const std::string kByteIndex = [] {
    updater::chunks::Cutter cutter({16, 16, 16});
    cutter.Add(kNew.data(), kNew.size());
    return updater::chunks::ChunkIndexBytes(cutter.Finish());
}();

INSTANTIATE_TEST_SUITE_P(
    Answers, PatchFallbackTest,
    ::testing::Values(
        FallbackCase{"no index",
                     [](HttpTestServer& s, PatchFacts&, PatchTest&) {
                         s.Answer(kIndexPath, Reply::WithBody(404, "none"));
                     },
                     TransferOutcome::Fetched, 1},
        FallbackCase{"an index that does not match its digest",
                     [](HttpTestServer& s, PatchFacts&, PatchTest&) {
                         std::string changed = kNewIndex;
                         changed[100] ^= 1;
                         s.Answer(kIndexPath, Reply::WithBody(200, changed));
                     },
                     TransferOutcome::Fetched, 1},
        FallbackCase{"an index longer than its size",
                     [](HttpTestServer& s, PatchFacts&, PatchTest&) {
                         s.Answer(kIndexPath, Reply::WithBody(200, kNewIndex + "!"));
                     },
                     TransferOutcome::Fetched, 1},
        FallbackCase{"an index that does not read as one",
                     [](HttpTestServer& s, PatchFacts& f, PatchTest&) {
                         s.Answer(kIndexPath, Reply::WithBody(200, "CHUNKS1\nnot an index"));
                         f.index = ReferenceTo("CHUNKS1\nnot an index");
                     },
                     TransferOutcome::Fetched, 1},
        FallbackCase{"the index of a file of another size",
                     [](HttpTestServer& s, PatchFacts& f, PatchTest&) {
                         s.Answer(kIndexPath, Reply::WithBody(200, kOtherIndex));
                         f.index = ReferenceTo(kOtherIndex);
                     },
                     TransferOutcome::Fetched, 1},
        FallbackCase{"an index cut by another rule than the launcher's",
                     [](HttpTestServer& s, PatchFacts& f, PatchTest&) {
                         s.Answer(kIndexPath, Reply::WithBody(200, kByteIndex));
                         f.index = ReferenceTo(kByteIndex);
                     },
                     TransferOutcome::Fetched, 1},
        FallbackCase{"a piece answered with the whole file (200)",
                     [](HttpTestServer& s, PatchFacts&, PatchTest&) {
                         s.Answer(kContentPath, Reply::WithBody(200, kNew));
                     },
                     TransferOutcome::Fetched, 0},
        FallbackCase{"a piece answered with 416",
                     [](HttpTestServer& s, PatchFacts&, PatchTest&) {
                         s.AnswerInTurn(kContentPath,
                                        {Reply::WithBody(416, ""), Reply::WithBody(200, kNew)});
                     },
                     TransferOutcome::Fetched, 1},
        FallbackCase{"a piece answered with another range",
                     [](HttpTestServer& s, PatchFacts&, PatchTest&) {
                         s.AnswerInTurn(
                             kContentPath,
                             {Reply().Send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes "
                                           "0-1/" +
                                           std::to_string(kNew.size()) +
                                           "\r\nContent-Length: 2\r\n\r\n" + kNew.substr(0, 2)),
                              Reply::WithBody(200, kNew)});
                     },
                     TransferOutcome::Fetched, 1},
        FallbackCase{"a piece answered with 500",
                     [](HttpTestServer& s, PatchFacts&, PatchTest&) {
                         s.AnswerInTurn(kContentPath,
                                        {Reply::WithBody(500, "busy"), Reply::WithBody(200, kNew)});
                     },
                     TransferOutcome::Fetched, 1},
        // The 404 for a piece is a failed piece: the rest is asked for at the content path, and
        // its 404 there moves the file to its fixed path.
        FallbackCase{"a server tree without content paths: the rest from the fixed path",
                     [](HttpTestServer& s, PatchFacts&, PatchTest&) {
                         s.Answer(kContentPath, Reply::WithBody(404, "none"));
                     },
                     TransferOutcome::Fetched, 1},
        // The pieces and the whole file at the content path are of another file: the file built
        // fails its digest, the whole file is fetched once and fails as any body that does not
        // match its digest.
        FallbackCase{"pieces of another file",
                     [](HttpTestServer&, PatchFacts&, PatchTest& test) {
                         std::string changed = kNew;
                         changed[1400000 + 10] ^= 1;
                         static_cast<PatchFallbackTest&>(test).Republish(changed);
                     },
                     TransferOutcome::Failed, 1}));

// Where the new file first differs from the installed copy: the offset of its first chunk that
// the installed copy does not hold, which ends the chunks complete from its first byte.
std::uint64_t FirstChangedChunk() {
    const updater::chunks::ChunkIndex now = *updater::chunks::ParseChunkIndex(kNewIndex);
    const updater::chunks::ChunkIndex before = *updater::chunks::ParseChunkIndex(kOldIndex);
    for (const updater::chunks::Chunk& chunk : now.chunks) {
        if (std::none_of(before.chunks.begin(), before.chunks.end(), [&](const auto& held) {
                return held.digest == chunk.digest && held.length == chunk.length;
            })) {
            return chunk.offset;
        }
    }
    return now.fileSize;
}

// A reply to one piece that cannot be used, or that fails, costs only what is not yet complete:
// the chunks complete from the first byte stay, and the rest of the file is asked for from
// there ("Range: bytes=N-") at the content path. The fixed path is never asked, although a stale
// cache there holds the installed release's bytes. With a fine index too, where the fine chunks
// copied into the first changed chunk do not make it complete.
TEST_F(PatchTest, AFailedPieceGoesOnFromTheChunksCompleteFromTheStart) {
    const std::uint64_t prefix = FirstChangedChunk();
    ASSERT_GT(prefix, 0u);
    const std::string length = std::to_string(kNew.size());
    const Reply rest =
        Reply().Send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                     std::to_string(prefix) + "-" + std::to_string(kNew.size() - 1) + "/" + length +
                     "\r\nContent-Length: " + std::to_string(kNew.size() - prefix) + "\r\n\r\n" +
                     kNew.substr(prefix));
    const std::string fineIndex = FineIndexOf(kNew, kOld, kNew);
    tree.Write("Calvenor-content/" + kNewDigest + ".fine", fineIndex);
    struct Case {
        const char* what;
        Reply piece;
    };
    for (const Case& c : std::vector<Case>{
             {"416", Reply::WithBody(416, "")},
             {"a multipart reply",
              Reply().Send("HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; "
                           "boundary=B\r\nContent-Length: 8\r\n\r\n--B--\r\n\r\n")},
             {"a Content-Range of other bytes",
              Reply().Send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-1/" + length +
                           "\r\nContent-Length: 2\r\n\r\n" + kNew.substr(0, 2))},
             {"404 for the piece alone", Reply::WithBody(404, "none")}}) {
        for (const bool fine : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (fine ? ", with a fine index" : ""));
            facts.fineIndex.reset();
            if (fine) facts.fineIndex = ReferenceTo(fineIndex);
            data.Write("a.pak", kOld);
            std::filesystem::remove(data.path() / "a.pak.partial");
            tree.Write("Calvenor/a.pak", kOld);
            server.AnswerInTurn(kContentPath, {c.piece, rest});
            ui.events.clear();
            const std::size_t before = server.Requests().size();
            EXPECT_EQ(Fetch(1), TransferOutcome::Fetched);
            EXPECT_TRUE(data.Read("a.pak") == kNew);
            EXPECT_EQ(ui.Boxes(), Strings{});
            Strings requests = server.Requests();
            requests.erase(requests.begin(), requests.begin() + static_cast<long>(before));
            Strings content;
            for (const std::string& request : requests) {
                EXPECT_NE(test_support::RequestTarget(request), kFixedPath);
                if (test_support::RequestTarget(request) == kContentPath)
                    content.push_back(request);
            }
            EXPECT_EQ(content.size(), 2u);
            EXPECT_NE(content.back().find("\r\nRange: bytes=" + std::to_string(prefix) + "-\r\n"),
                      std::string::npos)
                << content.back();
            EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                                    [](const std::string& request) {
                                        return test_support::RequestTarget(request) ==
                                               updater::FineIndexRequestPath(kNewDigest);
                                    }),
                      fine ? 1 : 0);
        }
    }
}

// The index `lengths` cut `content` into, by the launcher's own rule, each chunk with its digest.
std::string IndexOfLengths(const std::string& content, const std::vector<std::uint32_t>& lengths) {
    updater::chunks::ChunkIndex index{updater::chunks::kCutRule, 0, {}};
    for (const std::uint32_t length : lengths) {
        updater::chunks::Chunk chunk{index.fileSize, length, {}};
        platform::Sha256 digest;
        digest.Update(content.data() + chunk.offset, length);
        chunk.digest = digest.Finish();
        index.chunks.push_back(chunk);
        index.fileSize += length;
    }
    return updater::chunks::ChunkIndexBytes(index);
}

// Indexes that name the launcher's rule but would cost without bound: one piece for every byte,
// or a file of any size built by copying one installed chunk over and over where the manifest
// gives no size to hold it to. Neither is followed: the whole file comes, in one request.
TEST_F(PatchTest, AnIndexThatCostsWithoutBoundIsNotFollowed) {
    // 4096 chunks of one byte, then chunks of 200 KiB and the rest.
    std::vector<std::uint32_t> bytes(4096, 1);
    for (std::size_t at = 4096; at < kNew.size(); at += bytes.back()) {
        bytes.push_back(
            static_cast<std::uint32_t>(std::min<std::size_t>(200 * 1024, kNew.size() - at)));
    }
    // The installed copy's first chunk, 200 times.
    updater::chunks::ChunkIndex copies = *updater::chunks::ParseChunkIndex(kOldIndex);
    copies.chunks.resize(1);
    const std::uint32_t first = copies.chunks.front().length;
    for (std::size_t i = 1; i < 200; ++i) {
        copies.chunks.push_back({first * i, first, copies.chunks.front().digest});
    }
    copies.fileSize = std::uint64_t{first} * 200;
    struct Case {
        const char* what;
        std::string index;
        std::optional<std::uint64_t> size;
        bool indexAsked;
    };
    for (const Case& c :
         std::vector<Case>{{"chunks of one byte", IndexOfLengths(kNew, bytes), kNew.size(), true},
                           {"a repeated installed chunk, no size given",
                            updater::chunks::ChunkIndexBytes(copies), std::nullopt, false}}) {
        SCOPED_TRACE(c.what);
        data.Write("a.pak", kOld);
        server.Answer(kIndexPath, Reply::WithBody(200, c.index));
        facts.index = ReferenceTo(c.index);
        size = c.size;
        const std::size_t before = server.Requests().size();
        const std::uint64_t piecesBefore = PieceBytes();
        const long wholeBefore = WholeRequests(kContentPath);
        EXPECT_EQ(Fetch(), TransferOutcome::Fetched);
        EXPECT_TRUE(data.Read("a.pak") == kNew);
        EXPECT_EQ(ui.Boxes(), Strings{});
        Strings paths = server.RequestPaths();
        paths.erase(paths.begin(), paths.begin() + static_cast<long>(before));
        EXPECT_EQ(std::count(paths.begin(), paths.end(), kIndexPath), c.indexAsked ? 1 : 0);
        EXPECT_EQ(PieceBytes(), piecesBefore);
        EXPECT_EQ(WholeRequests(kContentPath) - wholeBefore, 1);
    }
}

// Two changed files patched side by side share the memory for their indexes. With room for one
// file's indexes and not two (each patch holds its indexes' bytes and more than as much again
// for what it reads from them), the second file's index is asked for only once the first has
// read its two indexes and built what it could; both are still patched. With less room than one
// file's indexes need, the file is fetched whole without asking for its index.
TEST_F(PatchTest, TheFilesPatchedAtOnceShareTheMemoryForIndexes) {
    const std::string oldB = RandomBytes(3 * 1024 * 1024, 2);
    const std::string newB = Changed(oldB);
    const std::string newBDigest = Sha256Hex(newB);
    const std::string oldBDigest = Sha256Hex(oldB);
    const std::string newBIndex = IndexOf(newB);
    const std::string oldBIndex = IndexOf(oldB);
    tree.Write("Calvenor/b.pak", newB);
    tree.Write("Calvenor-content/" + newBDigest, newB);
    tree.Write("Calvenor-content/" + newBDigest + ".chunks", newBIndex);
    tree.Write("Calvenor-content/" + oldBDigest + ".chunks", oldBIndex);
    const PatchFacts factsB{ReferenceTo(newBIndex), oldBDigest, ReferenceTo(oldBIndex), oldB.size(),
                            std::nullopt};
    const std::uint64_t oneFile = kNewIndex.size() + kOldIndex.size();
    struct Case {
        const char* what;
        std::uint64_t memory;
        bool patched;
    };
    for (const Case& c : std::vector<Case>{{"room for one file's indexes", 4 * oneFile, true},
                                           {"less than one file's", oneFile, false}}) {
        SCOPED_TRACE(c.what);
        data.Write("a.pak", kOld);
        data.Write("b.pak", oldB);
        const std::size_t before = server.Requests().size();
        updater::http::TimeLimits limits;
        limits.stallTimeoutMs = kStallLimit;
        updater::Downloads downloads("127.0.0.1:" + std::to_string(server.Port()), data.Windows(),
                                     ui, 4, limits, c.memory);
        downloads.Start("a.pak", kNewDigest, kNew.size(), true, std::nullopt, facts);
        downloads.Start("b.pak", newBDigest, newB.size(), true, std::nullopt, factsB);
        EXPECT_EQ(downloads.WaitForOne().outcome, TransferOutcome::Fetched);
        EXPECT_EQ(downloads.WaitForOne().outcome, TransferOutcome::Fetched);
        EXPECT_TRUE(data.Read("a.pak") == kNew);
        EXPECT_TRUE(data.Read("b.pak") == newB);
        EXPECT_EQ(ui.Boxes(), Strings{});
        Strings paths = server.RequestPaths();
        paths.erase(paths.begin(), paths.begin() + static_cast<long>(before));
        const auto at = [&](const std::string& path) {
            return std::find(paths.begin(), paths.end(), path) - paths.begin();
        };
        const long none = static_cast<long>(paths.size());
        if (c.patched) {
            ASSERT_LT(at(updater::ChunkIndexRequestPath(kOldDigest)), none);
            ASSERT_LT(at(updater::ChunkIndexRequestPath(newBDigest)), none);
            EXPECT_GT(at(updater::ChunkIndexRequestPath(newBDigest)),
                      at(updater::ChunkIndexRequestPath(kOldDigest)));
            EXPECT_EQ(WholeRequests(kContentPath), 0);
            EXPECT_EQ(WholeRequests(updater::ContentRequestPath(newBDigest)), 0);
        } else {
            EXPECT_EQ(at(kIndexPath), none);
            EXPECT_EQ(at(updater::ChunkIndexRequestPath(newBDigest)), none);
            EXPECT_EQ(std::count(paths.begin(), paths.end(), kContentPath), 1);
            EXPECT_EQ(
                std::count(paths.begin(), paths.end(), updater::ContentRequestPath(newBDigest)), 1);
        }
    }
}

// A server gone during the pieces is a cut transfer: tried twice more, then one box; the partial
// file keeps the chunks complete from its start, which the next run goes on from, asking only for
// what is still missing.
TEST_F(PatchTest, ACutLeavesAPrefixThatTheNextRunGoesOnFrom) {
    test_support::Adjustment cut;
    cut.closeAfter = 30000;
    server.Adjust(kContentPath, cut);
    EXPECT_EQ(Fetch(1), TransferOutcome::ServerGone);
    EXPECT_EQ(ui.Boxes(), Strings{"Message_Connect_Fail"});
    EXPECT_TRUE(data.Read("a.pak") == kOld);
    ASSERT_TRUE(data.Exists("a.pak.partial"));
    const std::string kept = data.Read("a.pak.partial");
    EXPECT_GT(kept.size(), 0u);
    EXPECT_TRUE(kNew.compare(0, kept.size(), kept) == 0);
    const std::uint64_t firstRun = PieceBytes();

    server.Adjust(kContentPath, test_support::Adjustment{});
    ui.events.clear();
    EXPECT_EQ(Fetch(1), TransferOutcome::Fetched);
    EXPECT_TRUE(data.Read("a.pak") == kNew);
    EXPECT_FALSE(data.Exists("a.pak.partial"));
    EXPECT_EQ(ui.Boxes(), Strings{});
    EXPECT_LT(PieceBytes() - firstRun, kNew.size() / 4);
}

// A Close while the pieces travel keeps what is complete from the start, never a file taken for
// finished; a partial file whose bytes cannot be trusted (a run killed while pieces were written
// out of order) has each of its chunks checked before it is used.
TEST_F(PatchTest, AStopOrAKilledRunLeavesNothingTakenForFinished) {
    test_support::Adjustment slow;
    slow.dripPiece = 1024;
    slow.dripPauseMs = 20;
    server.Adjust(kContentPath, slow);
    ui.stopWhen = [this](const RecordingUi&) { return PieceBytes() > 0; };
    EXPECT_THROW(Fetch(), updater::UpdateStopped);
    EXPECT_TRUE(data.Read("a.pak") == kOld);
    if (data.Exists("a.pak.partial")) {
        const std::string kept = data.Read("a.pak.partial");
        EXPECT_TRUE(kNew.compare(0, kept.size(), kept) == 0);
    }

    // As a killed run leaves it: the new file with bytes wrong here and there.
    std::string killed = kNew;
    for (std::size_t at = 0; at < killed.size(); at += 500000) killed[at] ^= 1;
    data.Write("a.pak.partial", killed);
    server.Adjust(kContentPath, test_support::Adjustment{});
    ui.stopWhen = nullptr;
    const std::uint64_t before = PieceBytes();
    EXPECT_EQ(Fetch(), TransferOutcome::Fetched);
    EXPECT_TRUE(data.Read("a.pak") == kNew);
    EXPECT_EQ(ui.Boxes(), Strings{});
    // Only the chunks with a wrong byte, never the whole file.
    EXPECT_EQ(WholeRequests(kContentPath), 0);
    EXPECT_GT(PieceBytes() - before, 0u);
    EXPECT_LT(PieceBytes() - before, kNew.size() / 4);
}

// The new file's digest is taken as its bytes are placed: whatever order the pieces and the copies
// come in, it is the digest of the bytes the file ends with. Pieces that arrive while the copies
// before them are still made (each block of a copy slowed) still check; a wrong byte copied from
// an installed copy that its release's index vouches for is caught by the digest, and the whole
// file follows once; a wrong byte in a kept partial file costs its chunk alone, fetched again.
TEST_F(PatchTest, TheDigestTakenAsTheBytesArePlacedDecides) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        long wholeRequests;
    };
    for (const Case& c :
         std::vector<Case>{{"the pieces before the copies before them",
                            [this] {
                                ui.stopWhen = [](const RecordingUi&) {
                                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                    return false;
                                };
                            },
                            0},
                           {"a wrong byte in a copied chunk",
                            [this] {
                                std::string installed = kOld;
                                installed[100000] ^= 1;
                                data.Write("a.pak", installed);
                            },
                            1},
                           {"a wrong byte in a kept partial file",
                            [this] {
                                std::string kept = kNew;
                                kept[1400000 + 100] ^= 1;
                                data.Write("a.pak.partial", kept);
                            },
                            0}}) {
        SCOPED_TRACE(c.what);
        data.Write("a.pak", kOld);
        ui.stopWhen = nullptr;
        c.arrange();
        const long before = WholeRequests(kContentPath);
        const std::uint64_t piecesBefore = PieceBytes();
        EXPECT_EQ(Fetch(), TransferOutcome::Fetched);
        EXPECT_TRUE(data.Read("a.pak") == kNew);
        EXPECT_FALSE(data.Exists("a.pak.partial"));
        EXPECT_EQ(ui.Boxes(), Strings{});
        EXPECT_EQ(WholeRequests(kContentPath) - before, c.wholeRequests);
        EXPECT_GT(PieceBytes() - piecesBefore, 0u);
    }
}

// A partial file that already holds the whole new file (a run closed during its final check, or
// one whose file was held too long) leaves nothing to fetch or copy: it is checked and installed
// at once. A stop after many idle slices ends the test where the patch would wait for ever.
TEST_F(PatchTest, APartialFileThatHoldsTheWholeNewFileIsInstalledAtOnce) {
    data.Write("a.pak", kOld);
    data.Write("a.pak.partial", kNew);
    ui.stopWhen = [](const RecordingUi& seen) { return seen.responsiveCalls > 20000; };
    const std::size_t before = server.Requests().size();
    EXPECT_EQ(Fetch(), TransferOutcome::Fetched);
    EXPECT_TRUE(data.Read("a.pak") == kNew);
    EXPECT_FALSE(data.Exists("a.pak.partial"));
    EXPECT_EQ(ui.Boxes(), Strings{});
    for (std::size_t i = before; i < server.Requests().size(); ++i) {
        EXPECT_NE(test_support::RequestTarget(server.Requests()[i]), kContentPath);
    }
}

// The taskbar counts the bytes that travel: once the pieces are in, the file's share is full,
// although far fewer bytes came than the file holds.
TEST_F(PatchTest, TheProgressCountsTheBytesThatTravel) {
    updater::UpdateProgress progress(ui);
    progress.Plan(0, kNew.size());
    progress.Begin();
    EXPECT_EQ(Fetch(4, updater::EntryProgress(progress, 0)), TransferOutcome::Fetched);
    ASSERT_FALSE(ui.progress.empty());
    EXPECT_EQ(ui.progress.back().second, updater::kProgressWhole);
    for (std::size_t i = 1; i < ui.progress.size(); ++i) {
        EXPECT_GE(ui.progress[i].second, ui.progress[i - 1].second);
    }
}

// With connections kept, a file with a digest is asked for at its content path; a 404 there is
// asked for once more at its fixed path. Without (the setting 0), only the fixed path is asked.
TEST(ContentPaths, AFileIsAskedForByItsContentAndByItsFixedPathWhereThatIsMissing) {
    struct Case {
        const char* what;
        int connections;
        bool contentPublished;
        Strings paths;
    };
    for (const Case& c :
         std::vector<Case>{{"content path", 4, true, {kContentPath}},
                           {"no content path", 4, false, {kContentPath, kFixedPath}},
                           {"setting 0", 0, true, {kFixedPath}}}) {
        SCOPED_TRACE(c.what);
        TempDir data("data");
        TempDir tree("server");
        tree.Write("Calvenor/a.pak", kNew);
        if (c.contentPublished) tree.Write("Calvenor-content/" + kNewDigest, kNew);
        HttpTestServer server;
        server.ServeFiles("/listen/", tree.path().string());
        RecordingUi ui;
        updater::Downloads downloads("127.0.0.1:" + std::to_string(server.Port()), data.Windows(),
                                     ui, c.connections);
        downloads.Start("a.pak", kNewDigest, kNew.size(), c.connections > 0);
        EXPECT_EQ(downloads.WaitForOne().outcome, TransferOutcome::Fetched);
        EXPECT_TRUE(data.Read("a.pak") == kNew);
        EXPECT_EQ(server.RequestPaths(), c.paths);
        EXPECT_EQ(ui.Boxes(), Strings{});
    }
}

}  // namespace
