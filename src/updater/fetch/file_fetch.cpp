#include "updater/fetch/file_fetch.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "platform/digest.h"
#include "text/hex.h"
#include "updater/contract/chunks/cutter.h"
#include "updater/contract/server_layout.h"
#include "updater/http/body_sink.h"
#include "updater/http/transfer_error.h"
#include "updater/limits.h"

namespace updater {
namespace {

using std::chrono::milliseconds;

// The installed copy's chunks are copied at most this many bytes at a time, the transfers stepped
// between.
constexpr std::uint64_t kCopyStep = 8 * 1024 * 1024;

// Each chunk takes 36 bytes of an index's bytes.
constexpr std::uint64_t kIndexBytesPerChunk = 36;

bool IsServerGone(const http::TransferError& failure) {
    return dynamic_cast<const http::ServerGone*>(&failure) != nullptr;
}

}  // namespace

// When the steps of one file are tried again while another program holds the file: after short
// growing pauses, until a limit counted from the first time a step found it held.
class FileFetch::HeldFile {
  public:
    // After `failure` of a step: whether the step is tried again (at NextTry()). Only a file held
    // by another program is, and only within the limit.
    bool TryAgain(const platform::FileError& failure) {
        if (!failure.HeldByAnother()) return false;
        const Clock::time_point now = Clock::now();
        if (deadline_ == kNoDeadline) deadline_ = now + kHeldFileLimit;
        if (now >= deadline_) return false;
        nextTry_ = std::min(now + pause_, deadline_);
        pause_ = std::min(pause_ * 2, kLongestHeldFilePause);
        return true;
    }
    Clock::time_point NextTry() const { return nextTry_; }
    // A new step is tried: its first pause is the shortest.
    void NewStep() { pause_ = kFirstHeldFilePause; }

  private:
    // Until a step first finds the file held, the retries have no deadline.
    static constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

    Clock::time_point deadline_ = kNoDeadline;
    Clock::time_point nextTry_;
    milliseconds pause_ = kFirstHeldFilePause;
};

std::unique_ptr<IndexMemory::Share> IndexMemory::Take(std::uint64_t bytes) {
    if (bytes > free_) return nullptr;
    free_ -= bytes;
    return std::make_unique<Share>(*this, bytes);
}

void IndexMemory::Share::ShrinkTo(std::uint64_t bytes) {
    if (bytes >= bytes_) return;
    memory_.free_ += bytes_ - bytes;
    bytes_ = bytes;
}

// The body of a chunk index, held in memory up to its size.
class FileFetch::IndexSink final : public http::BodySink {
  public:
    IndexSink(FileFetch& fetch, std::uint64_t limit) : fetch_(fetch), limit_(limit) {}

    void Write(const char* data, std::size_t size) override {
        if (size > limit_ - bytes_.size()) {
            throw http::TransferError("the chunk index is longer than its size");
        }
        // Exactly its size, no more, as the patch's share of memory counts it.
        if (bytes_.capacity() < limit_) bytes_.reserve(limit_);
        bytes_.append(data, size);
        fetch_.Travelled(size);
    }
    void Reset() override { bytes_.clear(); }

    // The index these bytes hold when they are exactly those `reference` names, and the
    // launcher can use them for a file of `fileSize` bytes.
    std::optional<chunks::ChunkIndex> Checked(const ChunkIndexReference& reference,
                                              std::uint64_t fileSize) const {
        return chunks::JudgeChunkIndex(bytes_, fileSize, reference.sha256, reference.size).index;
    }
    // The fine index these bytes hold when they are exactly those `reference` names and refine
    // `index`.
    std::optional<chunks::FineIndex> Fine(const ChunkIndexReference& reference,
                                          const chunks::ChunkIndex& index) const {
        return chunks::JudgeFineIndex(bytes_, index, reference.sha256, reference.size).index;
    }

  private:
    FileFetch& fetch_;
    std::uint64_t limit_;
    std::string bytes_;
};

// The body of one piece, written into the partial file at the piece's place; or, once a reply
// brings the whole file instead (the transfers Reset() the sink then), the whole file from its
// first byte, when no other piece's reply did so first. Any other piece stops at its next byte
// then.
class FileFetch::PieceSink final : public http::BodySink {
  public:
    PieceSink(FileFetch& fetch, const PlannedRange& piece)
        : fetch_(fetch), first_(piece.offset), length_(piece.length) {}

    void Write(const char* data, std::size_t size) override {
        StopUnlessMine();
        const std::uint64_t room = (Whole() ? fetch_.index_->fileSize : length_) - written_;
        if (size > room) throw http::TransferError("the body is longer than was asked for");
        // The bytes before the digest's frontier are in place and taken in already (a piece asked
        // for again after a cut): they are never written twice.
        const std::uint64_t at = Start() + written_;
        const std::uint64_t frontier = fetch_.frontier_.Frontier();
        const std::size_t skip = static_cast<std::size_t>(
            std::min<std::uint64_t>(size, frontier > at ? frontier - at : 0));
        fetch_.partial_->File().WriteAt(at + skip, data + skip, size - skip);
        fetch_.frontier_.Take(at, data, size);
        written_ += size;
        fetch_.Travelled(size);
    }
    void Reset() override {
        StopUnlessMine();
        fetch_.whole_ = this;
        fetch_.partial_->File().CutTo(0);
        fetch_.frontier_.Restart();
        fetch_.done_.assign(fetch_.done_.size(), false);
        fetch_.split_.clear();
        fetch_.pieces_.clear();
        fetch_.nextPiece_ = 0;
        fetch_.ExpectTheRest(fetch_.index_->fileSize);
        written_ = 0;
    }

    bool Whole() const { return fetch_.whole_ == this; }
    // Where its bytes go in the file, and how many came.
    std::uint64_t Start() const { return Whole() ? 0 : first_; }
    std::uint64_t Written() const { return written_; }
    bool Complete() const { return written_ == length_; }
    std::uint64_t First() const { return first_; }
    std::uint64_t Length() const { return length_; }

  private:
    void StopUnlessMine() const {
        if (fetch_.whole_ && !Whole()) {
            throw http::TransferError("another reply brings the whole file");
        }
    }

    FileFetch& fetch_;
    std::uint64_t first_;
    std::uint64_t length_;
    std::uint64_t written_ = 0;
};

struct FileFetch::Job {
    JobKind kind;
    std::unique_ptr<IndexSink> index;
    std::unique_ptr<PieceSink> piece;
};

// What a patch holds for each chunk of the new index once it is read: the chunk, its flag in
// done_, and the most of what it holds while the installed copy's chunks are looked up (its place
// in the order by digest and where the copy holds it) or while the plan is made and followed
// (where the copy holds it, and its share of the plan: at most one range a chunk).
constexpr std::uint64_t kBytesPerNewChunk = sizeof(chunks::Chunk) + 1 +
                                            std::max(sizeof(std::uint32_t) + sizeof(std::uint64_t),
                                                     sizeof(std::uint64_t) + sizeof(PlannedRange));
static_assert(kChunkIndexSizeLimit / kIndexBytesPerChunk <= 0xFFFFFFFF,
              "a chunk's place in the order by digest fits in 32 bits");
static_assert(2 * kChunkIndexSizeLimit + kChunkIndexSizeLimit / kIndexBytesPerChunk *
                                             (kBytesPerNewChunk + sizeof(chunks::Chunk)) <=
                  kChunkIndexMemoryBudget,
              "a patch whose two indexes are at their limit fits in the memory for indexes");

// Each fine chunk takes 36 bytes of a fine index's bytes.
constexpr std::uint64_t kFineIndexBytesPerChunk = 36;
// What a patch holds for each fine chunk of a fine index once it is read: the fine chunk and its
// refined chunk's entry (each has at least one), its entry in the match's order by digest, a copy,
// a range left to fetch, a region of the installed copy to match, a copy's range and a piece's in
// the plan, and a chunk it splits.
constexpr std::uint64_t kBytesPerFineChunk =
    sizeof(chunks::Chunk) + sizeof(chunks::RefinedChunk) + 3 * sizeof(std::uint64_t) +
    sizeof(chunks::FineCopy) + 2 * sizeof(chunks::ByteRange) + 2 * sizeof(PlannedRange) +
    sizeof(std::size_t) + sizeof(std::uint64_t);
// Two chunk indexes of this size (files of about 20 GiB) leave room for a fine index at its limit.
constexpr std::uint64_t kFineIndexRoomBeside = 12 * 1024 * 1024;
static_assert(2 * kFineIndexRoomBeside +
                      kFineIndexRoomBeside / kIndexBytesPerChunk *
                          (kBytesPerNewChunk + sizeof(chunks::Chunk)) +
                      kFineIndexSizeLimit +
                      kFineIndexSizeLimit / kFineIndexBytesPerChunk * kBytesPerFineChunk <=
                  kChunkIndexMemoryBudget,
              "a fine index at its limit fits beside two chunk indexes of kFineIndexRoomBeside");

bool FileFetch::UsesInstalledIndex(const PatchFacts& facts, std::uint64_t installedSize) {
    return facts.installedIndex && facts.installedSha256 && facts.installedSize &&
           facts.installedIndex->size <= kChunkIndexSizeLimit &&
           installedSize == *facts.installedSize;
}

std::uint64_t FileFetch::IndexCost(const PatchFacts& facts, std::uint64_t installedSize) {
    // The new index's bytes and what is read from them; the installed release's bytes and the
    // chunks read from them. Cutting the installed copy keeps none of its chunks.
    std::uint64_t cost =
        facts.index.size + facts.index.size / kIndexBytesPerChunk * kBytesPerNewChunk;
    if (UsesInstalledIndex(facts, installedSize)) {
        cost += facts.installedIndex->size +
                facts.installedIndex->size / kIndexBytesPerChunk * sizeof(chunks::Chunk);
    }
    return cost;
}

std::uint64_t FileFetch::FineIndexCost(const ChunkIndexReference& fine) {
    return fine.size + fine.size / kFineIndexBytesPerChunk * kBytesPerFineChunk;
}

bool FileFetch::UsesFineIndex(const PatchFacts& facts, std::uint64_t installedSize,
                              std::uint64_t memory) {
    return facts.fineIndex && facts.fineIndex->size <= kFineIndexSizeLimit &&
           IndexCost(facts, installedSize) + FineIndexCost(*facts.fineIndex) <= memory;
}

bool FileFetch::Patches(const PatchFacts& facts, std::optional<std::uint64_t> size,
                        std::uint64_t installedSize, const IndexMemory& memory) {
    return installedSize > 0 && size && facts.index.size <= kChunkIndexSizeLimit &&
           IndexCost(facts, installedSize) <= memory.Total();
}

FileFetch::FileFetch(const std::string& host, const std::string& directory, FetchRequest request,
                     bool contentPaths, UserInterface& ui, http::Transfers& transfers,
                     IndexMemory& memory, std::chrono::milliseconds resumePause)
    : name_(std::move(request.name)),
      host_(host),
      ui_(ui),
      transfers_(transfers),
      memory_(memory),
      resumePause_(resumePause),
      local_(ui),
      path_(platform::CodePagePath(directory + name_)),
      partialPath_(platform::CodePagePath(path_.Text() + kPartialSuffix)),
      sha256_(std::move(request.sha256)),
      size_(request.size),
      resumable_(request.resume && sha256_),
      progress_(request.progress),
      facts_(std::move(request.patch)),
      contentPaths_(contentPaths),
      held_(std::make_unique<HeldFile>()) {
    addresses_.fixed = "http://" + host + request.requestPath.value_or(EntryRequestPath(name_));
    addresses_.content = contentPaths && sha256_ && !request.requestPath
                             ? "http://" + host + ContentRequestPath(*sha256_)
                             : addresses_.fixed;
}

FileFetch::~FileFetch() {
    if (id_ != 0) transfers_.Abandon(id_);
    if (phase_ == Phase::Done) return;
    try {
        if (patching_) {
            GiveUpPartial(true);
        } else if (partial_ && resumable_ && fileSink_ && fileSink_->Size() > 0) {
            partial_->Keep();
        }
    } catch (const platform::FileError&) {
        // The partial file is removed with its FileReplacement: the next run starts it anew.
    }
}

void FileFetch::Enter(Phase phase) {
    phase_ = phase;
    const bool waits = phase == Phase::Opening || phase == Phase::PausedBeforeResume ||
                       phase == Phase::HeldAtReplace;
    if (!waits) waitsUntil_.reset();
}

void FileFetch::Begin() { Open(); }

bool FileFetch::Owns(http::Transfers::Id id) const {
    return patching_ ? jobs_.count(id) > 0 : id_ != 0 && id == id_;
}

std::size_t FileFetch::Transfers() const {
    return patching_ ? std::max<std::size_t>(jobs_.size(), 1) : 1;
}

bool FileFetch::Moving() const {
    return !waitsUntil_ && (!patching_ || !jobs_.empty() || Working());
}

bool FileFetch::Working() const {
    if (waitsUntil_ || !patching_ || !partial_) return false;
    if (phase_ == Phase::Checking) return true;
    return phase_ == Phase::FetchingPieces && !whole_ &&
           (Copying() || frontier_.Behind() > frontier_.Frontier());
}

void FileFetch::GoOn() {
    waitsUntil_.reset();
    switch (phase_) {
        case Phase::Opening:
            Open();
            break;
        case Phase::PausedBeforeResume:
            if (patching_) {
                // The pieces not complete are asked for again by the next Fill().
                QueueMissing();
                Enter(Phase::FetchingPieces);
            } else {
                StartBody();
            }
            break;
        case Phase::HeldAtReplace:
            Replace();
            break;
        default:
            break;
    }
}

// The file is opened with no sharing, created when missing; then a patch waits for its share
// of memory, and a whole body starts.
void FileFetch::Open() {
    if (!target_) {
        try {
            target_.emplace(path_, platform::OutputFile::Mode::HoldPlace);
        } catch (const platform::FileError& failure) {
            WaitWhileHeld(failure);
            return;
        }
        if (contentPaths_ && resumable_ && facts_ &&
            Patches(*facts_, size_, target_->Size(), memory_)) {
            patching_ = true;
            Enter(Phase::WaitingForIndexMemory);
            return;
        }
    }
    StartBody();
}

// A file another program holds is opened again after a pause, the other files running on; any
// other failure, and one past the held-file limit, goes on to the caller.
void FileFetch::WaitWhileHeld(const platform::FileError& failure) {
    if (!held_->TryAgain(failure)) throw FileNotOpened(failure.what(), failure.HeldByAnother());
    waitsUntil_ = held_->NextTry();
    Enter(Phase::Opening);
}

void FileFetch::StartBody() {
    if (phase_ != Phase::Opening) held_->NewStep();
    if (!OpenBody()) return;
    id_ = transfers_.Start(addresses_.Current(), *sink_, rangeFrom_, HeadSeen());
    Enter(Phase::FetchingPieces);
}

// (Re)opens the body's file, continuing the bytes kept there when the body resumes: those of a
// transfer of this pass as it left them, else those an earlier run left, read back. False while
// another program holds it (Opening).
bool FileFetch::OpenBody() {
    const bool continues =
        carried_ || (resumable_ && platform::KindOf(partialPath_) == platform::FileKind::File);
    counted_.reset();
    limited_.reset();
    digest_.reset();
    fileSink_.reset();
    partial_.reset();
    // The body, written beside the file under the name file + kPartialSuffix. It takes the
    // file's place only once the whole transfer succeeded; on every other way out, a failed
    // transfer or a local file that cannot be written, it is removed and the earlier copy
    // stays, unless it is kept to be continued. Bytes kept are written on from their end
    // (Append); else the body starts an emptied file (Truncate).
    try {
        partial_ = std::make_unique<platform::FileReplacement>(
            path_, partialPath_,
            continues ? platform::OutputFile::Mode::Append : platform::OutputFile::Mode::Truncate);
    } catch (const platform::FileError& failure) {
        WaitWhileHeld(failure);
        return false;
    }
    std::optional<KeptBody> carried = std::move(carried_);
    carried_.reset();
    KeptBody kept = carried ? std::move(*carried) : continues ? ReadKept() : KeptBody();
    // The plan asks the server for the rest of the body after the bytes it keeps; kept bytes
    // that leave no rest to ask for are dropped, and the body starts from zero.
    const std::uint64_t ask = PlanBody(size_, kept.bytes).back().offset;
    if (ask < kept.bytes) {
        partial_->File().Truncate();
        kept = KeptBody();
    }
    fileSink_.emplace(partial_->File(), kept.bytes);
    // The digest is computed, and the size held to, only where the manifest gives them; a body
    // beyond its size is refused before it reaches the digest or the file. Both count the bytes
    // kept.
    if (sha256_) digest_.emplace(*fileSink_, *sha256_, std::move(kept.digest));
    http::BodySink& checked = digest_ ? static_cast<http::BodySink&>(*digest_) : *fileSink_;
    if (size_) limited_.emplace(checked, *size_, kept.bytes);
    sink_ = limited_ ? static_cast<http::BodySink*>(&*limited_) : &checked;
    // The progress counts what the file holds, the bytes kept included.
    if (progress_) {
        counted_.emplace(
            *sink_, [this](std::uint64_t count) { progress_->Received(count); }, kept.bytes);
        sink_ = &*counted_;
    }
    rangeFrom_ = ask;
    return true;
}

// The body kept in the partial file just opened, left by an earlier run or by a patch: its bytes
// and their digest. Nothing kept when it cannot be read: the body then starts from zero.
FileFetch::KeptBody FileFetch::ReadKept() {
    try {
        platform::OutputFile& file = partial_->File();
        const std::uint64_t bytes = file.Size();
        if (std::optional<platform::Sha256> digest = local_.Digest(file, bytes)) {
            return KeptBody{bytes, std::move(*digest)};
        }
    } catch (const platform::FileError&) {
    }
    return KeptBody();
}

std::function<void(const http::ReplyHead&)> FileFetch::HeadSeen() {
    if (!progress_) return {};
    return [this](const http::ReplyHead& head) { progress_->Announce(head); };
}

void FileFetch::Ended(const http::Transfers::Ended& ended) {
    if (!patching_) {
        BodyEnded(ended);
        return;
    }
    const auto found = jobs_.find(ended.id);
    const std::unique_ptr<Job> job = std::move(found->second);
    jobs_.erase(found);
    if (job->kind == JobKind::Piece) {
        PieceEnded(*job, ended.failure);
    } else {
        IndexEnded(*job, ended.failure);
    }
}

void FileFetch::BodyEnded(const http::Transfers::Ended& ended) {
    id_ = 0;
    try {
        if (ended.failure) std::rethrow_exception(ended.failure);
        if (digest_) digest_->Check();
    } catch (const http::StatusFailure& error) {
        // A server tree without content paths: the file is asked for at its fixed path, once.
        if (error.Status() != 404 || addresses_.Current() == addresses_.fixed) {
            Failed(error);
            return;
        }
        addresses_.contentMissing = true;
        Carry();
        StartBody();
        // Reading a kept body may have taken a while.
        transfers_.RestartClocks();
        return;
    } catch (const http::TransferError& error) {
        Failed(error);
        return;
    }
    Install();
}

// The whole transfer failed with `error`. A body cut on its way is kept to be continued, after a
// pause or on the next run; only when the retries fail too is the server gone. Every other failed
// transfer, a body that does not match its digest or is longer than its size among them, is
// reported alike, and what was kept of its body goes. A body that cannot be written is not a
// transfer failure: its FileError goes on to the caller, which tells the player the file could not
// be written. A stop goes on too.
void FileFetch::Failed(const http::TransferError& error) {
    const bool gone = IsServerGone(error);
    const bool keep = gone && resumable_ && fileSink_->Size() > 0;
    if (keep) {
        Carry();
    } else {
        partial_->Discard();
    }
    Cut(gone, keep);
}

// The bytes written are kept, for the transfer that goes on from them.
void FileFetch::Carry() {
    partial_->Keep();
    carried_ = KeptBody{fileSink_->Size(), digest_ ? digest_->TakeDigest() : platform::Sha256()};
}

void FileFetch::Cut(bool gone, bool kept) {
    // A web server drops a connection whose data is not taken for a while (nginx after 60 s), so
    // a transfer cut while a box stood open says nothing of the server: it is tried once more,
    // from the bytes kept or from the start.
    if (gone && heldUp_) {
        heldUp_ = false;
        Pause();
        return;
    }
    if (kept && resumes_++ < kResumeRetries) {
        Pause();
        return;
    }
    Over(gone ? TransferOutcome::ServerGone : TransferOutcome::Failed);
}

// A cut transfer is tried again after a pause: a connection that dropped is often back a moment
// later.
void FileFetch::Pause() {
    waitsUntil_ = Clock::now() + resumePause_;
    Enter(Phase::PausedBeforeResume);
}

void FileFetch::Install() {
    target_->Close();
    if (beforeReplacing) beforeReplacing();
    held_->NewStep();
    Replace();
}

// A file held by another program is waited for with the body kept beside it, while the other
// transfers run on.
void FileFetch::Replace() {
    try {
        partial_->Commit("Cannot create file");
    } catch (const platform::FileError& failure) {
        if (!held_->TryAgain(failure)) throw;
        waitsUntil_ = held_->NextTry();
        Enter(Phase::HeldAtReplace);
        return;
    }
    Over(TransferOutcome::Fetched);
}

void FileFetch::Over(TransferOutcome outcome) {
    outcome_ = outcome;
    if (outcome != TransferOutcome::Fetched) {
        if (patching_) GiveUpPartial(true);
        ui_.ShowError(kConnectFailMessage);
    }
    Enter(Phase::Done);
}

void FileFetch::Fill(std::size_t allowance) {
    if (!patching_) return;
    if (phase_ == Phase::WaitingForIndexMemory) {
        // Until the patches before it give back their share, it waits.
        const std::uint64_t installedSize = target_->Size();
        const bool fine = UsesFineIndex(*facts_, installedSize, memory_.Total());
        share_ = memory_.Take(IndexCost(*facts_, installedSize) +
                              (fine ? FineIndexCost(*facts_->fineIndex) : 0));
        if (!share_) return;
        Enter(Phase::FetchingIndexes);
        FetchIndex(JobKind::NewIndex, facts_->index.size, ChunkIndexRequestPath(*sha256_));
        // The installed release's index tells which chunks the installed copy holds, without
        // reading it, when the copy has the size that release gives it: a copy cut short or grown
        // since is cut instead.
        if (UsesInstalledIndex(*facts_, installedSize)) installedIndex_ = IndexState::Wanted;
        if (fine) fineIndex_ = IndexState::Wanted;
    }
    if (phase_ == Phase::FetchingIndexes) {
        // The indexes travel side by side where the allowance lets them, the fine index last, so
        // that one connection stays one.
        if (installedIndex_ == IndexState::Wanted && jobs_.size() < allowance) {
            installedIndex_ = IndexState::Travelling;
            FetchIndex(JobKind::InstalledIndex, facts_->installedIndex->size,
                       ChunkIndexRequestPath(*facts_->installedSha256));
        }
        if (fineIndex_ == IndexState::Wanted && jobs_.size() < allowance) {
            fineIndex_ = IndexState::Travelling;
            FetchIndex(JobKind::FineIndex, facts_->fineIndex->size, FineIndexRequestPath(*sha256_));
        }
    }
    while (phase_ == Phase::FetchingPieces && !whole_ && nextPiece_ < pieces_.size() &&
           jobs_.size() < allowance) {
        const PlannedRange& piece = pieces_[nextPiece_++];
        auto job = std::make_unique<Job>(
            Job{JobKind::Piece, nullptr, std::make_unique<PieceSink>(*this, piece)});
        const http::Transfers::Id id =
            transfers_.StartPiece(addresses_.Current(), *job->piece, piece.offset,
                                  piece.offset + piece.length - 1, index_->fileSize);
        jobs_.emplace(id, std::move(job));
    }
}

void FileFetch::IndexEnded(Job& job, const std::exception_ptr& failure) {
    // A chunk index the launcher cannot use (chunks::JudgeChunkIndex): the new file's leads to
    // the whole file, the installed release's to cutting the installed copy. The fine index's
    // bytes wait for the new index, which they are judged against; one that did not come is none.
    if (job.kind == JobKind::InstalledIndex) {
        if (!failure) heldIndex_ = job.index->Checked(*facts_->installedIndex, target_->Size());
        job.index.reset();
        installedIndex_ = IndexState::In;
    } else if (job.kind == JobKind::FineIndex) {
        if (!failure) fine_ = std::move(job.index);
        fineIndex_ = IndexState::In;
    } else {
        if (!failure) index_ = job.index->Checked(facts_->index, *size_);
        job.index.reset();
        if (!index_) {
            FallBack(false);
            return;
        }
    }
    // Once all are in: with the installed release's index when it could be used, else by
    // cutting the installed copy.
    const auto waiting = [](IndexState state) {
        return state == IndexState::Wanted || state == IndexState::Travelling;
    };
    if (!index_ || waiting(installedIndex_) || waiting(fineIndex_)) return;
    Build(std::move(heldIndex_));
}

void FileFetch::PieceEnded(Job& job, const std::exception_ptr& failure) {
    PieceSink& sink = *job.piece;
    // A piece stopped because another reply brought the whole file: that one decides.
    if (whole_ && !sink.Whole()) return;
    MarkWritten(sink);
    if (!failure) {
        // A reply whose framing ended before the piece did leaves a hole.
        if (!sink.Whole() && !sink.Complete()) {
            FallBack(false);
        } else if (sink.Whole() || AllDone()) {
            Check();
        }
        return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const http::ServerGone&) {
        // The complete chunks are kept; after the pause the rest is asked for again.
        EndJobs();
        whole_ = nullptr;
        Cut(true, true);
    } catch (const http::TransferError&) {
        // A piece answered with other bytes, a failure status (a 404 for this piece alone among
        // them: the content path itself is decided by a request for the whole file) or a reply
        // cut by its framing: the file goes on from the chunks complete from its first byte.
        FallBack(false);
    }
}

bool FileFetch::Copying() const { return partial_ && !whole_ && nextCopy_ < copies_.size(); }

bool FileFetch::AllDone() const {
    return std::find(done_.begin(), done_.end(), false) == done_.end();
}

void FileFetch::WorkNext() {
    platform::OutputFile& file = partial_->File();
    if (phase_ == Phase::Checking) {
        if (frontier_.Behind() > frontier_.Frontier()) {
            if (!local_.CatchUp(file, frontier_, kCopyStep)) FallBack(true);
        } else if (frontier_.Frontier() == index_->fileSize &&
                   hex::Lower(frontier_.Finish()) == *sha256_) {
            Install();
        } else {
            FallBack(true);
        }
    } else if (frontier_.Behind() > frontier_.Frontier()) {
        // The digest first takes in what is placed at its frontier, so that the copies after it
        // are taken in as they are made, not read back.
        if (!local_.CatchUp(file, frontier_, kCopyStep)) FallBack(true);
    } else {
        CopyNext();
    }
    // The time spent on local work does not count against the transfers' limits.
    transfers_.RestartClocks();
}

void FileFetch::CopyNext() {
    const PlannedRange& range = copies_[nextCopy_];
    const std::uint64_t step = std::min(kCopyStep, range.length - copied_);
    if (!local_.Copy(*target_, range.from + copied_, step, partial_->File(), range.offset + copied_,
                     frontier_)) {
        // The installed copy ends before its index said: those chunks are fetched instead.
        frontier_.Unplaced(range.offset, range.offset + range.length);
        pieces_.push_back({Source::Server, range.offset, range.length, 0});
        copied_ = range.length;
        copies_[nextCopy_].source = Source::Server;
    } else {
        frontier_.Placed(range.offset + copied_, range.offset + copied_ + step);
        copied_ += step;
        if (copied_ == range.length) MarkPlaced(range.offset, range.offset + range.length);
    }
    if (copied_ == range.length) {
        ++nextCopy_;
        copied_ = 0;
    }
    if (!Copying() && AllDone()) Check();
}

// Every byte is placed: the digest reads back what it has not taken in (WorkNext()), and decides.
void FileFetch::Check() {
    EndJobs();
    if (partial_->File().Size() != index_->fileSize) {
        FallBack(true);
        return;
    }
    frontier_.Placed(frontier_.Frontier(), index_->fileSize);
    Enter(Phase::Checking);
}

void FileFetch::FallBack(bool fromStart) {
    GiveUpPartial(!fromStart);
    if (index_ && progress_) progress_->Expect(index_->fileSize);
    patching_ = false;
    share_.reset();
    heldIndex_.reset();
    fine_.reset();
    index_.reset();
    done_.clear();
    split_.clear();
    pieces_.clear();
    copies_.clear();
    whole_ = nullptr;
    frontier_.Restart();
    StartBody();
    // Reading a kept body may have taken a while.
    transfers_.RestartClocks();
}

void FileFetch::GiveUpPartial(bool keepPrefix) {
    EndJobs();
    if (!partial_) return;
    // What follows goes on from the chunks complete from the first byte: a prefix of the new
    // file, which the rest of the whole file continues.
    const std::uint64_t prefix = keepPrefix ? CompletePrefix(*index_, done_) : 0;
    if (prefix == 0) {
        partial_->Discard();
    } else {
        partial_->File().CutTo(prefix);
        partial_->Keep();
    }
    partial_.reset();
}

// Fetches the index at the server's `path` into memory, no more than the `size` bytes its
// reference gives.
void FileFetch::FetchIndex(JobKind kind, std::uint64_t size, const std::string& path) {
    auto job = std::make_unique<Job>(Job{kind, nullptr, nullptr});
    job->index = std::make_unique<IndexSink>(*this, size);
    const http::Transfers::Id id = transfers_.Start("http://" + host_ + path, *job->index);
    jobs_.emplace(id, std::move(job));
}

// Cuts the installed copy by the new index's rule, handing each chunk to `each` as it ends.
void FileFetch::CutInstalledCopy(const std::function<void(const chunks::Chunk&)>& each) {
    chunks::Cutter cutter(index_->rule, each);
    local_.Read(*target_, 0, std::nullopt,
                [&](const char* data, std::size_t size) { cutter.Add(data, size); });
    cutter.Finish();
}

// The plan from the chunks the partial file holds checked at their place and those the
// installed copy holds (`held`: the installed release's index; none: the copy is cut), followed
// as far as it goes without the network.
void FileFetch::Build(std::optional<chunks::ChunkIndex> held) {
    const std::vector<chunks::Chunk>& wanted = index_->chunks;
    // The partial file keeps what an earlier run left there: chunks found at their place whole
    // are not fetched again.
    partial_ = std::make_unique<platform::FileReplacement>(path_, partialPath_,
                                                           platform::OutputFile::Mode::Append);
    std::uint64_t kept = partial_->File().Size();
    if (kept > index_->fileSize) {
        partial_->File().CutTo(index_->fileSize);
        kept = index_->fileSize;
    }
    done_.assign(wanted.size(), false);
    for (std::size_t i = 0; i < wanted.size() && wanted[i].offset + wanted[i].length <= kept; ++i) {
        done_[i] = local_.Holds(partial_->File(), wanted[i], frontier_);
    }
    // The fine index, when there is a usable one, and the installed copy's chunks that the new
    // file does not hold: where the fine match looks, no more of them than it has fine chunks (its
    // share of memory counts one each).
    std::optional<chunks::FineIndex> fine;
    if (fine_) fine = fine_->Fine(*facts_->fineIndex, *index_);
    fine_.reset();
    std::size_t regionsLeft = 0;
    if (fine) {
        for (const chunks::RefinedChunk& refined : fine->refined) {
            regionsLeft += refined.pieces.size();
        }
    }
    std::vector<chunks::ByteRange> regions;
    std::vector<std::uint64_t> installedAt;
    {
        InstalledChunks installed(*index_, done_);
        const auto offer = [&](const chunks::Chunk& chunk) {
            if (!installed.Offer(chunk) && regionsLeft > 0) {
                regions.push_back({chunk.offset, chunk.length});
                --regionsLeft;
            }
        };
        if (held) {
            for (const chunks::Chunk& chunk : held->chunks) offer(chunk);
            held.reset();
        } else {
            CutInstalledCopy(offer);
        }
        installedAt = installed.Take();
    }
    FilePlan plan = PlanChunks(*index_, done_, installedAt);
    const bool refined = fine.has_value();
    if (fine) {
        std::vector<bool> lacking(wanted.size());
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            lacking[i] = !done_[i] && installedAt[i] == kNotInstalled;
        }
        installedAt.clear();
        installedAt.shrink_to_fit();
        plan = MatchFine(*fine, lacking, plan, regions);
    }
    fine.reset();
    regions.clear();
    regions.shrink_to_fit();
    installedAt.clear();
    installedAt.shrink_to_fit();
    // The pieces are asked for first; the installed copy's bytes are copied while they travel.
    pieces_.clear();
    copies_.clear();
    for (const PlannedRange& range : plan) {
        if (range.source == Source::Installed) copies_.push_back(range);
        if (range.source == Source::Server) pieces_.push_back(range);
    }
    plan.clear();
    plan.shrink_to_fit();
    nextPiece_ = 0;
    nextCopy_ = 0;
    copied_ = 0;
    std::uint64_t missingBytes = 0;
    for (const PlannedRange& piece : pieces_) missingBytes += piece.length;
    ExpectTheRest(missingBytes);
    // The installed copy's chunks, what was found of them and the fine index are gone: what stays
    // is the new index, its flags, the plan and the chunks a fine match split. A fine match's plan
    // may hold more ranges than chunks: a failed copy adds a piece, and the pieces after a cut
    // are no more than the copies and the chunks.
    std::uint64_t stays = wanted.size() * (sizeof(chunks::Chunk) + 1 + sizeof(PlannedRange));
    if (refined) {
        stays += (copies_.size() + pieces_.size()) * sizeof(PlannedRange) +
                 split_.size() * sizeof(SplitChunk);
    }
    share_->ShrinkTo(stays);
    Enter(Phase::FetchingPieces);
    if (!pieces_.empty()) return;
    // Nothing travels: the copies are all there is, and with none the partial file holds every
    // chunk already and is checked at once.
    while (phase_ == Phase::FetchingPieces && Copying()) CopyNext();
    if (phase_ == Phase::FetchingPieces && AllDone()) Check();
}

FilePlan FileFetch::MatchFine(const chunks::FineIndex& fine, const std::vector<bool>& lacking,
                              const FilePlan& plan, const std::vector<chunks::ByteRange>& regions) {
    const chunks::FineMatch match = chunks::MatchFine(
        *index_, lacking, fine, regions, [&](std::uint64_t at, char* buffer, std::size_t size) {
            std::size_t got = 0;
            local_.Read(*target_, at, size, [&](const char* data, std::size_t length) {
                std::memcpy(buffer + got, data, length);
                got += length;
            });
            return got;
        });
    // A lacking chunk that a copy fills in part, or in several, is complete only once every one
    // of its ranges is in place.
    split_.clear();
    for (const chunks::FineCopy& copy : match.copies) {
        const std::size_t chunk = ChunkAt(copy.newOffset);
        if (split_.empty() || split_.back().chunk != chunk) {
            split_.push_back({chunk, index_->chunks[chunk].length});
        }
    }
    return RefinePlan(plan, match);
}

std::size_t FileFetch::ChunkAt(std::uint64_t offset) const {
    const std::vector<chunks::Chunk>& all = index_->chunks;
    const auto after = std::upper_bound(
        all.begin(), all.end(), offset,
        [](std::uint64_t at, const chunks::Chunk& chunk) { return at < chunk.offset; });
    return static_cast<std::size_t>(after - all.begin()) - 1;
}

void FileFetch::MarkPlaced(std::uint64_t first, std::uint64_t end) {
    const std::vector<chunks::Chunk>& all = index_->chunks;
    if (first >= end) return;
    frontier_.Placed(first, end);
    for (std::size_t i = ChunkAt(first); i < all.size() && all[i].offset < end; ++i) {
        const chunks::Chunk& chunk = all[i];
        const auto split = std::lower_bound(
            split_.begin(), split_.end(), i,
            [](const SplitChunk& s, std::size_t chunk) { return s.chunk < chunk; });
        if (split != split_.end() && split->chunk == i) {
            // No byte of a split chunk is placed twice before QueueMissing counts them again; were
            // one, the chunk would end done early rather than never, and the digests decide.
            const std::uint64_t placed =
                std::min(end, chunk.offset + chunk.length) - std::max(first, chunk.offset);
            split->unplaced -= std::min(placed, split->unplaced);
            if (split->unplaced == 0) done_[i] = true;
        } else if (chunk.offset >= first && chunk.offset + chunk.length <= end) {
            done_[i] = true;
        }
    }
}

std::uint64_t FileFetch::CopiedInto(const chunks::Chunk& chunk) const {
    const auto made = copies_.begin() + static_cast<std::ptrdiff_t>(nextCopy_);
    auto copy = std::upper_bound(copies_.begin(), made, chunk.offset,
                                 [](std::uint64_t offset, const PlannedRange& range) {
                                     return offset < range.offset + range.length;
                                 });
    std::uint64_t bytes = 0;
    for (; copy != made && copy->offset < chunk.offset + chunk.length; ++copy) {
        if (copy->source != Source::Installed) continue;
        bytes += std::min(copy->offset + copy->length, chunk.offset + chunk.length) -
                 std::max(copy->offset, chunk.offset);
    }
    return bytes;
}

// The pieces to fetch: the bytes of the chunks not done that no copy, made or still to be made,
// places. A split chunk not done counts its bytes again: what the copies made placed stays, the
// rest is placed by the pieces and the copies to come.
void FileFetch::QueueMissing() {
    pieces_ = PlanRest(*index_, done_, copies_);
    nextPiece_ = 0;
    for (SplitChunk& split : split_) {
        if (done_[split.chunk]) continue;
        const chunks::Chunk& chunk = index_->chunks[split.chunk];
        split.unplaced = chunk.length - CopiedInto(chunk);
    }
}

void FileFetch::EndJobs() {
    for (const auto& [id, job] : jobs_) {
        if (job->piece && (!whole_ || job->piece->Whole())) MarkWritten(*job->piece);
        transfers_.Abandon(id);
    }
    jobs_.clear();
}

// The chunks whose every byte the piece's reply has written are done.
void FileFetch::MarkWritten(const PieceSink& sink) {
    MarkPlaced(sink.Start(), sink.Start() + sink.Written());
}

void FileFetch::Travelled(std::uint64_t bytes) {
    travelled_ += bytes;
    if (progress_) progress_->Received(travelled_);
}

void FileFetch::ExpectTheRest(std::uint64_t bytes) {
    if (progress_) progress_->Expect(travelled_ + bytes);
}

}  // namespace updater
