// One stale file's way in, from opening it to its replacement: one state machine a file, whose
// phases are named in FileFetch::Phase and changed by FileFetch::Enter() alone, with one outcome
// for the whole file. The file's plan (file_plan.h) says where each byte range of the new file
// comes from: a whole body is a plan of the bytes kept and one range of the server, a patch from
// the installed copy a plan of kept chunks, copies and pieces, and every fallback a new plan from
// what is complete and checked. The partial file (file + kPartialSuffix) is the machine's for its
// whole life.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/wait.h"
#include "updater/contract/chunks/chunk_index.h"
#include "updater/contract/chunks/fine_index.h"
#include "updater/contract/manifest_format.h"
#include "updater/fetch/digest_frontier.h"
#include "updater/fetch/file_plan.h"
#include "updater/fetch/fine_match.h"
#include "updater/fetch/local_bytes.h"
#include "updater/http/counting_sink.h"
#include "updater/http/digest_sink.h"
#include "updater/http/file_sink.h"
#include "updater/http/size_limit_sink.h"
#include "updater/http/transfers.h"
#include "updater/progress.h"
#include "updater/user_interface.h"

namespace updater {

// The program's message for a failed transfer, whatever its cause.
inline constexpr const char* kConnectFailMessage = "Message_Connect_Fail";

// How the fetch of a file ended.
enum class TransferOutcome {
    // The file is in place.
    Fetched,
    // Shown with "Message_Connect_Fail"; the earlier copy stays.
    Failed,
    // Failed as above because the server could not be reached or let the connection go before
    // its reply was complete (http::ServerGone): the next request would fare no better.
    ServerGone,
};

// A file, or its partial file, that could not be opened: held by another program past the
// held-file limit, or failing for any other reason. Its message is the platform's.
class FileNotOpened : public platform::FileError {
  public:
    using platform::FileError::FileError;
};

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

// What is fetched: the entry `name`, from `requestPath` alone when given (else at its content
// path or its fixed path), checked against `sha256` and `size` where given; `resume` lets a cut
// body be kept and continued, `patch` lets the file be built from its installed copy.
struct FetchRequest {
    std::string name;
    std::optional<std::string> requestPath;
    std::optional<std::string> sha256;
    std::optional<std::uint64_t> size;
    bool resume = false;
    std::optional<EntryProgress> progress;
    std::optional<PatchFacts> patch;
};

// The fetch of one file, on the transfers of its downloads (download.h says what the downloads
// promise of each file). Its phases:
//
// Opening: the file is opened with no sharing (created when missing), and for a whole body its
//    partial file beside it. A file another program holds is tried again at WaitsUntil(), after
//    short growing pauses within the held-file limit (limits.h), the other files running on.
// WaitingForIndexMemory: a patch (an installed copy that is not empty, a manifest that names the
//    new file's chunk index, a size and a digest) takes its share of the pass's IndexMemory, the
//    most its indexes can cost; while that much is not free it waits, holding its file.
// FetchingIndexes: the new file's chunk index is fetched into memory (at most
//    kChunkIndexSizeLimit bytes) and judged by chunks::JudgeChunkIndex; beside it, where the
//    transfers allow, the installed release's index (when the installed copy has the size that
//    release gives it; else the copy is cut by the same rule, none of its chunks kept) and the
//    new file's fine index (when one is named within kFineIndexSizeLimit and its cost fits; one
//    the launcher cannot use only means the patch goes on without it). Once all are in, the plan
//    is made: chunks that the partial file holds at their place, checked by their digests, stay;
//    the installed copy's chunks that the new file holds are copied; with a fine index the fine
//    chunks of missing chunks found in the installed copy are copied too; the rest are pieces
//    (Range: bytes=first-last), one for each run of adjacent missing bytes. The share shrinks to
//    what the new index and the plan still hold.
// FetchingPieces: the server's ranges of the plan travel, side by side on as many transfers as
//    the files beside it leave free, while the copies are made a block at a time between the
//    transfers' steps. A whole body is a plan of one server range, the rest of the bytes kept.
// PausedBeforeResume: after a cut, until WaitsUntil(); then the bytes not complete are asked for
//    again.
// Checking: every byte is placed. A whole body's digest was taken as it streamed; a patch's as its
//    bytes were placed (DigestFrontier: kept chunks and copies at the frontier as they are read,
//    pieces there as they arrive, bytes placed beyond it read back once it reaches them), and
//    only what it has not taken in is read now, a block at a time. The whole file's digest alone
//    decides.
// HeldAtReplace: whole and checked, the file another program holds is replaced at WaitsUntil(),
//    within the held-file limit.
// Done: Outcome().
//
// Every way of a patch that does not lead to a checked file is a new plan of the whole body from
// the chunks complete from the first byte (CompletePrefix), except a file built that fails its
// digest, whose partial file is removed and whose whole body is fetched once from its first byte,
// and a server gone during the pieces, which is a cut: the complete chunks are kept. The
// installed copy is only read. Reading, copying and checking run on the caller's thread, between
// the transfers' steps, keeping the window responsive between blocks; a stop throws
// UpdateStopped.
class FileFetch {
  public:
    using Clock = platform::WaitClock;

    enum class Phase {
        Opening,
        WaitingForIndexMemory,
        FetchingIndexes,
        FetchingPieces,
        PausedBeforeResume,
        Checking,
        HeldAtReplace,
        Done,
    };

    // With `contentPaths`, a file with a digest is asked for at its content path and may be
    // patched. `resumePause`: how long a cut transfer waits before it is tried again.
    FileFetch(const std::string& host, const std::string& directory, FetchRequest request,
              bool contentPaths, UserInterface& ui, http::Transfers& transfers, IndexMemory& memory,
              std::chrono::milliseconds resumePause);
    // Ends its transfers. A body that can be continued is kept for the next run: a patch's cut to
    // the chunks complete from its start (removed when none is), a whole body as it is.
    ~FileFetch();
    FileFetch(const FileFetch&) = delete;
    FileFetch& operator=(const FileFetch&) = delete;

    // Opens the file and starts its plan, or waits for a program that holds it. A file that
    // cannot be opened throws FileNotOpened, here or once the held-file limit has passed.
    void Begin();

    Phase CurrentPhase() const { return phase_; }
    // Once Done.
    TransferOutcome Outcome() const { return outcome_; }
    const std::string& Name() const { return name_; }
    bool Owns(http::Transfers::Id id) const;
    // How many transfers it runs: at least one.
    std::size_t Transfers() const;
    // Starts what is to be fetched next, keeping at most `allowance` transfers running.
    void Fill(std::size_t allowance);
    // One of its transfers ended, with a failure (an http::TransferError) or none.
    void Ended(const http::Transfers::Ended& ended);
    // While it waits (Opening a held file, PausedBeforeResume, HeldAtReplace): until when.
    std::optional<Clock::time_point> WaitsUntil() const { return waitsUntil_; }
    // Its wait is over: it goes on.
    void GoOn();
    // Whether a transfer of it runs now, or it has local work.
    bool Moving() const;
    // Whether it has local work now (WorkNext()): copies from the installed copy, or bytes for
    // its digest.
    bool Working() const;
    // Does the next block of its local work.
    void WorkNext();
    // Its transfer ran on while a box stood open for another file: cut, it is tried once more.
    void HeldUp() { heldUp_ = true; }
    // Called just before the whole body takes the file's place; an exception from it leaves the
    // file as it was and goes on to the caller.
    std::function<void()> beforeReplacing;

    // Whether an entry with these facts may be built from an installed copy of `installedSize`
    // bytes into a file of `size` bytes: a copy that is not empty, a size the manifest gives, an
    // index no larger than kChunkIndexSizeLimit, and indexes whose cost fits in `memory` whole.
    static bool Patches(const PatchFacts& facts, std::optional<std::uint64_t> size,
                        std::uint64_t installedSize, const IndexMemory& memory);

  private:
    class HeldFile;
    class IndexSink;
    class PieceSink;
    // What one of a patch's transfers fetches.
    enum class JobKind { NewIndex, InstalledIndex, FineIndex, Piece };
    struct Job;
    // A chunk of the new index whose bytes come from more than one range of the plan (a fine
    // match's), and how many of them are not in place yet.
    struct SplitChunk {
        std::size_t chunk = 0;
        std::uint64_t unplaced = 0;
    };
    // The part of a body kept in the partial file by a transfer that was cut: how many bytes, and
    // their digest, which the rest of the body continues.
    struct KeptBody {
        std::uint64_t bytes = 0;
        platform::Sha256 digest;
    };
    // The installed release's index and the fine index: not used, to be asked for, on its way,
    // or in.
    enum class IndexState { NotUsed, Wanted, Travelling, In };

    // The one place its phase changes.
    void Enter(Phase phase);

    // Opening.
    void Open();
    void WaitWhileHeld(const platform::FileError& failure);
    // The whole body: its plan from the bytes kept, and its transfer.
    void StartBody();
    bool OpenBody();
    KeptBody ReadKept();
    void BodyEnded(const http::Transfers::Ended& ended);
    void Failed(const http::TransferError& error);
    void Carry();
    // A transfer failed: the server `gone` or not, and bytes kept or not.
    void Cut(bool gone, bool kept);
    void Pause();
    // Whole and checked: the file is replaced.
    void Install();
    void Replace();
    void Over(TransferOutcome outcome);
    std::function<void(const http::ReplyHead&)> HeadSeen();

    // The patch.
    static bool UsesInstalledIndex(const PatchFacts& facts, std::uint64_t installedSize);
    static std::uint64_t IndexCost(const PatchFacts& facts, std::uint64_t installedSize);
    static bool UsesFineIndex(const PatchFacts& facts, std::uint64_t installedSize,
                              std::uint64_t memory);
    static std::uint64_t FineIndexCost(const ChunkIndexReference& fine);
    void FetchIndex(JobKind kind, std::uint64_t size, const std::string& path);
    void IndexEnded(Job& job, const std::exception_ptr& failure);
    void PieceEnded(Job& job, const std::exception_ptr& failure);
    // The indexes are in (`held`: the installed release's index; none: the copy is cut): the
    // plan, followed as far as it goes without the network.
    void Build(std::optional<chunks::ChunkIndex> held);
    void CutInstalledCopy(const std::function<void(const chunks::Chunk&)>& each);
    FilePlan MatchFine(const chunks::FineIndex& fine, const std::vector<bool>& lacking,
                       const FilePlan& plan, const std::vector<chunks::ByteRange>& regions);
    std::size_t ChunkAt(std::uint64_t offset) const;
    void MarkPlaced(std::uint64_t first, std::uint64_t end);
    std::uint64_t CopiedInto(const chunks::Chunk& chunk) const;
    void QueueMissing();
    bool Copying() const;
    bool AllDone() const;
    void CopyNext();
    // Every byte is placed: the check.
    void Check();
    // A new plan of the whole body from the chunks complete from the first byte; none with
    // `fromStart` (the file built failed its digest).
    void FallBack(bool fromStart);
    // Ends the patch's transfers and gives its partial file up: cut to the chunks complete from
    // its start and kept (`keepPrefix`), or removed.
    void GiveUpPartial(bool keepPrefix);
    void EndJobs();
    void MarkWritten(const PieceSink& sink);
    void Travelled(std::uint64_t bytes);
    void ExpectTheRest(std::uint64_t bytes);

    std::string name_;
    std::string host_;
    UserInterface& ui_;
    http::Transfers& transfers_;
    IndexMemory& memory_;
    std::chrono::milliseconds resumePause_;
    LocalBytes local_;
    platform::FilePath path_;
    platform::FilePath partialPath_;
    std::optional<std::string> sha256_;
    std::optional<std::uint64_t> size_;
    // Only a body that a digest will judge whole is ever continued: bytes kept from another
    // version of the file are then found out.
    bool resumable_;
    std::optional<EntryProgress> progress_;
    std::optional<PatchFacts> facts_;
    bool contentPaths_;
    EntryAddresses addresses_;

    Phase phase_ = Phase::Opening;
    TransferOutcome outcome_ = TransferOutcome::Failed;
    std::unique_ptr<HeldFile> held_;
    std::optional<Clock::time_point> waitsUntil_;
    int resumes_ = 0;
    bool heldUp_ = false;

    // The file, held open from Opening on: the installed copy a patch reads.
    std::optional<platform::OutputFile> target_;
    // The partial file, which takes the file's place once whole and checked.
    std::unique_ptr<platform::FileReplacement> partial_;

    // The whole body's transfer and the sinks that check it on its way to the partial file.
    http::Transfers::Id id_ = 0;
    std::optional<http::FileSink> fileSink_;
    std::optional<http::DigestSink> digest_;
    std::optional<http::SizeLimitSink> limited_;
    std::optional<http::CountingSink> counted_;
    http::BodySink* sink_ = nullptr;
    std::uint64_t rangeFrom_ = 0;
    // The bytes kept by this pass's last transfer and their digest, for the next to go on from.
    std::optional<KeptBody> carried_;

    // The patch, while `patching_`.
    bool patching_ = false;
    std::unique_ptr<IndexMemory::Share> share_;
    std::map<http::Transfers::Id, std::unique_ptr<Job>> jobs_;
    IndexState installedIndex_ = IndexState::NotUsed;
    std::optional<chunks::ChunkIndex> heldIndex_;
    IndexState fineIndex_ = IndexState::NotUsed;
    std::unique_ptr<IndexSink> fine_;
    std::optional<chunks::ChunkIndex> index_;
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
    // The new file's digest, taken as its bytes are placed.
    DigestFrontier frontier_;
    // The bytes moved so far: the indexes and the pieces.
    std::uint64_t travelled_ = 0;
};

}  // namespace updater
