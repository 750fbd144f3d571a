// Building a changed file from its installed copy: the chunks (contract/chunks/) that the new file
// shares with the installed copy are copied from it, and only the rest is fetched, as pieces of the
// new file asked for with Range. Only the whole file's SHA-256 decides whether it is installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "updater/contract/chunks/chunk_index.h"
#include "updater/contract/chunks/fine_index.h"
#include "updater/contract/manifest_format.h"
#include "updater/fetch/digest_frontier.h"
#include "updater/fetch/file_plan.h"
#include "updater/fetch/fine_match.h"
#include "updater/fetch/local_bytes.h"
#include "updater/http/transfers.h"
#include "updater/progress.h"
#include "updater/user_interface.h"

namespace updater {

// What the manifests tell of a stale entry that may be built from its installed copy.
struct PatchFacts {
    // The new file's chunk index, from the new manifest's section kChunksSection.
    ChunkIndexReference index;
    // The installed release's: the installed copy's digest (its version in the installed
    // manifest), its chunk index and its size, where that manifest gives them.
    std::optional<std::string> installedSha256;
    std::optional<ChunkIndexReference> installedIndex;
    std::optional<std::uint64_t> installedSize;
    // The new file's fine index, from the new manifest's section kFineChunksSection.
    std::optional<ChunkIndexReference> fineIndex;
};

// The memory that the chunk indexes of the patches running at once may take, shared by the
// downloads of a pass: each patch takes the most its indexes can cost before it fetches the
// first, and gives it back as it goes.
class IndexMemory {
  public:
    explicit IndexMemory(std::uint64_t bytes) : total_(bytes), free_(bytes) {}
    IndexMemory(const IndexMemory&) = delete;
    IndexMemory& operator=(const IndexMemory&) = delete;

    // Bytes taken from it, given back when destroyed.
    class Share {
      public:
        Share(IndexMemory& memory, std::uint64_t bytes) : memory_(memory), bytes_(bytes) {}
        ~Share() { memory_.free_ += bytes_; }
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

        // Gives back all but `bytes` of it.
        void ShrinkTo(std::uint64_t bytes);

      private:
        IndexMemory& memory_;
        std::uint64_t bytes_;
    };

    std::uint64_t Total() const { return total_; }
    std::uint64_t Free() const { return free_; }
    // A share of `bytes`; none while fewer are free.
    std::unique_ptr<Share> Take(std::uint64_t bytes);

  private:
    std::uint64_t total_;
    std::uint64_t free_;
};

// Where an entry's file is asked for: its content path, or its fixed path once the server has
// answered 404 for the content path (a server tree without content paths).
struct EntryAddresses {
    std::string content;
    std::string fixed;
    bool contentMissing = false;

    const std::string& Current() const { return contentMissing ? fixed : content; }
};

// One changed file built from its installed copy, on the transfers of its download. In turn:
//
// 0. It takes its share of the pass's IndexMemory: the most its indexes can cost. While that
//    much is not free it waits, holding its file, for the patches before it to give theirs back.
// 1. The new file's chunk index is fetched (ChunkIndexRequestPath of the new digest) into
//    memory, at most kChunkIndexSizeLimit bytes; chunks::JudgeChunkIndex decides: its digest
//    and size from the new manifest, cut by the rule this launcher cuts by (chunks::kCutRule),
//    of a file of the size the manifest gives.
// 2. Which chunks the installed copy holds: where the installed copy has the size the installed
//    manifest gives, the installed release's index tells (fetched and judged the same way, side
//    by side with the new one where the download's transfers allow), without reading the copy;
//    else, or when that index cannot be had, the copy is cut by the same rule, read through the
//    file handle the download holds, and each of its chunks is looked up as it ends, none kept.
//    Beside the chunk indexes, on a transfer free for it, the new file's fine index is fetched
//    when the new manifest names one of at most kFineIndexSizeLimit bytes and its cost fits in
//    the IndexMemory beside theirs; chunks::JudgeFineIndex decides, and one it does not take, or
//    that does not come, only means that the patch goes on without it.
// 3. The partial file (file + kPartialSuffix) is built: chunks that a partial file left by an
//    earlier run holds at their place are checked by their digests and kept, the installed
//    copy's chunks that the new file holds are copied while the pieces travel (WorkNext(), a
//    block at a time, the transfers stepped between), and the rest is fetched: each run of
//    adjacent missing chunks is one piece (Range: bytes=first-last), the pieces running side by
//    side on as many transfers as the download allows. With a fine index, the installed copy's
//    chunks that the new file does not hold are cut by the fine rule first (chunks::MatchFine):
//    the fine chunks of missing chunks found there are copied like the chunks, and only the
//    bytes left are pieces; a chunk is complete once all its bytes are in place. After a cut, the
//    pieces asked for again are the bytes of the chunks not complete that no copy places. The
//    share shrinks to what the new index and the plan still hold.
// 4. The SHA-256 of the whole partial file decides. It is taken as the bytes are placed
//    (DigestFrontier): kept chunks and copies at the digest's frontier as they are read, pieces
//    there as they arrive; bytes placed beyond it are read back once the frontier reaches them,
//    a block at a time between the transfers' steps, so that after the last piece only the bytes
//    not yet taken in are read.
//
// The installed copy is only read. Every way that does not lead to a checked file ends in
// Whole (the download fetches the whole file), except a server gone during the pieces, which
// ends in Cut (a cut transfer). Reading, copying and checking run on the caller's thread, keeping
// the window responsive between blocks; a stop throws UpdateStopped.
class Patch {
  public:
    enum class Result {
        // Its transfers run.
        Running,
        // The partial file holds the new file, its digest checked: TakePartial().
        Built,
        // The whole file is to be fetched instead. The partial file keeps a prefix of the new
        // file to go on from (or what an earlier run left there, when the patch never opened it).
        Whole,
        // The file built does not match its digest: the whole file is to be fetched from its
        // first byte, the partial file removed.
        WholeAgain,
        // The server went away during a piece: the complete chunks are kept. Resume() asks for
        // the rest; else the download ends as a cut transfer, keeping the partial file.
        Cut,
    };

    // Whether an entry with these facts may be built from an installed copy of `installedSize`
    // bytes into a file of `size` bytes: a copy that is not empty, a size the manifest gives, an
    // index no larger than kChunkIndexSizeLimit, and indexes whose cost fits in `memory` whole.
    static bool Applies(const PatchFacts& facts, std::optional<std::uint64_t> size,
                        std::uint64_t installedSize, const IndexMemory& memory);

    // `sha256` and `size`: the new file's digest and size; `installed`: the file held open by
    // the download, the installed copy.
    Patch(const PatchFacts& facts, const std::string& host, std::string sha256, std::uint64_t size,
          EntryAddresses& addresses, platform::OutputFile& installed, platform::FilePath target,
          platform::FilePath partial, http::Transfers& transfers, IndexMemory& memory,
          UserInterface& ui, std::optional<EntryProgress> progress);
    // Ends its transfers. The partial file, when the patch opened it and did not hand it on, is
    // cut to the chunks complete from its start and kept for the next run (removed when none is).
    ~Patch();
    Patch(const Patch&) = delete;
    Patch& operator=(const Patch&) = delete;

    bool Owns(http::Transfers::Id id) const { return jobs_.count(id) > 0; }
    // How many of its transfers run.
    std::size_t Running() const { return jobs_.size(); }
    // Starts what is to be fetched next, keeping at most `allowance` transfers running.
    void Fill(std::size_t allowance);
    // One of its transfers ended: what follows.
    Result Ended(const http::Transfers::Ended& ended);
    // After Cut: the pieces not complete are asked for again (by the next Fill()).
    void Resume();
    // Whether local work is left while the pieces travel (WorkNext()): chunks of the installed
    // copy to copy, or bytes placed at the digest's frontier to take in.
    bool Working() const;
    // Takes in the next block placed at the digest's frontier, or else copies the next block of
    // the installed copy's chunks: what follows.
    Result WorkNext();
    // After Built: the partial file, for the download to put in the file's place.
    std::unique_ptr<platform::FileReplacement> TakePartial() { return std::move(partial_); }

  private:
    class IndexSink;
    class PieceSink;
    // What one of its transfers fetches.
    enum class JobKind { NewIndex, InstalledIndex, FineIndex, Piece };
    struct Job;
    // A chunk of the new index whose bytes come from more than one range of the plan (a fine
    // match's), and how many of them are not in place yet.
    struct SplitChunk {
        std::size_t chunk = 0;
        std::uint64_t unplaced = 0;
    };

    // Whether the installed release's index is fetched for an installed copy of that size.
    static bool UsesInstalledIndex(const PatchFacts& facts, std::uint64_t installedSize);
    // The most bytes the chunk indexes of a patch with these facts hold at once.
    static std::uint64_t IndexCost(const PatchFacts& facts, std::uint64_t installedSize);
    // Whether the new file's fine index is fetched, with the chunk indexes' cost in a memory of
    // `memory` bytes; and the most bytes it holds at once.
    static bool UsesFineIndex(const PatchFacts& facts, std::uint64_t installedSize,
                              std::uint64_t memory);
    static std::uint64_t FineIndexCost(const ChunkIndexReference& fine);

    void FetchIndex(JobKind kind, std::uint64_t size, const std::string& path);
    Result PieceEnded(Job& job, const std::exception_ptr& failure);
    // Step 2 done (`held`: the installed release's index; none: the copy is cut): step 3 up to
    // the pieces.
    Result Build(std::optional<chunks::ChunkIndex> held);
    void CutInstalledCopy(const std::function<void(const chunks::Chunk&)>& each);
    // `plan` refined by the fine match of the chunks flagged in `lacking` with the installed
    // copy's bytes in `regions`; notes the chunks whose bytes it splits.
    FilePlan MatchFine(const chunks::FineIndex& fine, const std::vector<bool>& lacking,
                       const FilePlan& plan, const std::vector<chunks::ByteRange>& regions);
    // The chunk holding the byte at `offset`.
    std::size_t ChunkAt(std::uint64_t offset) const;
    // Whether chunks of the installed copy are still to be copied.
    bool Copying() const { return partial_ && !whole_ && nextCopy_ < copies_.size(); }
    // The bytes from `first` to `end` are in place: the chunks all of whose bytes are, are done.
    void MarkPlaced(std::uint64_t first, std::uint64_t end);
    // How many bytes of the chunk the copies made so far placed.
    std::uint64_t CopiedInto(const chunks::Chunk& chunk) const;
    void QueueMissing();
    Result Check();
    // Ends every transfer and gives the partial file up: cut to its complete prefix and kept.
    Result GiveUp(Result result);
    void EndJobs();
    void MarkWritten(const PieceSink& sink);
    void Travelled(std::uint64_t bytes);
    void ExpectTheRest(std::uint64_t bytes);

    PatchFacts facts_;
    std::string host_;
    std::string sha256_;
    std::uint64_t size_;
    EntryAddresses& addresses_;
    platform::OutputFile& installed_;
    platform::FilePath target_;
    platform::FilePath partialPath_;
    http::Transfers& transfers_;
    IndexMemory& memory_;
    LocalBytes local_;
    std::optional<EntryProgress> progress_;

    // Its share of memory_, once taken.
    std::unique_ptr<IndexMemory::Share> share_;

    std::map<http::Transfers::Id, std::unique_ptr<Job>> jobs_;
    bool indexStarted_ = false;
    // The installed release's index and the fine index: not used, to be asked for, on its way, or
    // in (held_, none when it cannot be used; fine_, the fine index's bytes, none when they did
    // not come).
    enum class IndexState { NotUsed, Wanted, Travelling, In };
    IndexState installedIndex_ = IndexState::NotUsed;
    std::optional<chunks::ChunkIndex> held_;
    IndexState fineIndex_ = IndexState::NotUsed;
    std::unique_ptr<IndexSink> fine_;
    std::optional<chunks::ChunkIndex> index_;
    std::unique_ptr<platform::FileReplacement> partial_;
    std::vector<bool> done_;
    // The chunks a fine match split, in their order.
    std::vector<SplitChunk> split_;
    // The server's ranges of the plan, each a piece, and the next to start.
    FilePlan pieces_;
    std::size_t nextPiece_ = 0;
    // The installed copy's ranges of the plan, the next to copy and how far it is copied.
    FilePlan copies_;
    std::size_t nextCopy_ = 0;
    std::uint64_t copied_ = 0;
    // The piece whose reply brought the whole file (a 200, or the start over after a 416), if any.
    const PieceSink* whole_ = nullptr;
    // The new file's digest, taken in as its bytes are placed.
    DigestFrontier frontier_;
    // The bytes moved so far: the indexes and the pieces.
    std::uint64_t travelled_ = 0;
};

}  // namespace updater
