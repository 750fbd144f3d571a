#include "updater/patch.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "platform/digest.h"
#include "text/hex.h"
#include "updater/chunks/cutter.h"
#include "updater/file_plan.h"
#include "updater/http/body_sink.h"
#include "updater/http/transfer_error.h"
#include "updater/limits.h"
#include "updater/server_layout.h"

namespace updater {
namespace {

// The installed copy's chunks are copied at most this many bytes at a time, the transfers stepped
// between.
constexpr std::uint64_t kCopyStep = 8 * 1024 * 1024;

// Each chunk takes 36 bytes of an index's bytes.
constexpr std::uint64_t kIndexBytesPerChunk = 36;

}  // namespace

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
class Patch::IndexSink final : public http::BodySink {
  public:
    IndexSink(Patch& patch, std::uint64_t limit) : patch_(patch), limit_(limit) {}

    void Write(const char* data, std::size_t size) override {
        if (size > limit_ - bytes_.size()) {
            throw http::TransferError("the chunk index is longer than its size");
        }
        // Exactly its size, no more, as the patch's share of memory counts it.
        if (bytes_.capacity() < limit_) bytes_.reserve(limit_);
        bytes_.append(data, size);
        patch_.Travelled(size);
    }
    void Reset() override { bytes_.clear(); }

    // The index these bytes hold when they are exactly those `reference` names, and the
    // launcher can use them for a file of `fileSize` bytes.
    std::optional<chunks::ChunkIndex> Checked(const ChunkIndexReference& reference,
                                              std::uint64_t fileSize) const {
        return chunks::JudgeChunkIndex(bytes_, fileSize, reference.sha256, reference.size).index;
    }

  private:
    Patch& patch_;
    std::uint64_t limit_;
    std::string bytes_;
};

// The body of one piece, written into the partial file at the piece's place; or, once a reply
// brings the whole file instead (the transfers Reset() the sink then), the whole file from its
// first byte, when no other piece's reply did so first. Any other piece stops at its next byte
// then.
class Patch::PieceSink final : public http::BodySink {
  public:
    PieceSink(Patch& patch, const PlannedRange& piece)
        : patch_(patch), first_(piece.offset), length_(piece.length) {}

    void Write(const char* data, std::size_t size) override {
        StopUnlessMine();
        const std::uint64_t room = (Whole() ? patch_.index_->fileSize : length_) - written_;
        if (size > room) throw http::TransferError("the body is longer than was asked for");
        patch_.partial_->File().WriteAt(Start() + written_, data, size);
        written_ += size;
        patch_.Travelled(size);
    }
    void Reset() override {
        StopUnlessMine();
        patch_.whole_ = this;
        patch_.partial_->File().CutTo(0);
        patch_.done_.assign(patch_.done_.size(), false);
        patch_.pieces_.clear();
        patch_.nextPiece_ = 0;
        patch_.ExpectTheRest(patch_.index_->fileSize);
        written_ = 0;
    }

    bool Whole() const { return patch_.whole_ == this; }
    // Where its bytes go in the file, and how many came.
    std::uint64_t Start() const { return Whole() ? 0 : first_; }
    std::uint64_t Written() const { return written_; }
    bool Complete() const { return written_ == length_; }
    std::uint64_t First() const { return first_; }
    std::uint64_t Length() const { return length_; }

  private:
    void StopUnlessMine() const {
        if (patch_.whole_ && !Whole()) {
            throw http::TransferError("another reply brings the whole file");
        }
    }

    Patch& patch_;
    std::uint64_t first_;
    std::uint64_t length_;
    std::uint64_t written_ = 0;
};

struct Patch::Job {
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

bool Patch::UsesInstalledIndex(const PatchFacts& facts, std::uint64_t installedSize) {
    return facts.installedIndex && facts.installedSha256 && facts.installedSize &&
           facts.installedIndex->size <= kChunkIndexSizeLimit &&
           installedSize == *facts.installedSize;
}

std::uint64_t Patch::IndexCost(const PatchFacts& facts, std::uint64_t installedSize) {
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

bool Patch::Applies(const PatchFacts& facts, std::optional<std::uint64_t> size,
                    std::uint64_t installedSize, const IndexMemory& memory) {
    return installedSize > 0 && size && facts.index.size <= kChunkIndexSizeLimit &&
           IndexCost(facts, installedSize) <= memory.Total();
}

Patch::Patch(const PatchFacts& facts, const std::string& host, std::string sha256,
             std::uint64_t size, EntryAddresses& addresses, platform::OutputFile& installed,
             platform::FilePath target, platform::FilePath partial, http::Transfers& transfers,
             IndexMemory& memory, UserInterface& ui, std::optional<EntryProgress> progress)
    : facts_(facts),
      host_(host),
      sha256_(std::move(sha256)),
      size_(size),
      addresses_(addresses),
      installed_(installed),
      target_(std::move(target)),
      partialPath_(std::move(partial)),
      transfers_(transfers),
      memory_(memory),
      local_(ui),
      progress_(progress) {}

Patch::~Patch() {
    EndJobs();
    if (!partial_) return;
    try {
        GiveUp(Result::Cut);
    } catch (const platform::FileError&) {
        // The partial file is removed with its FileReplacement: the next run starts it anew.
    }
}

void Patch::Fill(std::size_t allowance) {
    if (!indexStarted_) {
        // Until the patches before it give back their share, it waits.
        share_ = memory_.Take(IndexCost(facts_, installed_.Size()));
        if (!share_) return;
        indexStarted_ = true;
        FetchIndex(JobKind::NewIndex, facts_.index, sha256_);
        // The installed release's index tells which chunks the installed copy holds, without
        // reading it, when the copy has the size that release gives it: a copy cut short or grown
        // since is cut instead.
        if (UsesInstalledIndex(facts_, installed_.Size())) installedIndex_ = IndexState::Wanted;
    }
    // Both indexes travel side by side where the allowance lets them.
    if (installedIndex_ == IndexState::Wanted && jobs_.size() < allowance) {
        installedIndex_ = IndexState::Travelling;
        FetchIndex(JobKind::InstalledIndex, *facts_.installedIndex, *facts_.installedSha256);
    }
    while (partial_ && !whole_ && nextPiece_ < pieces_.size() && jobs_.size() < allowance) {
        const PlannedRange& piece = pieces_[nextPiece_++];
        auto job = std::make_unique<Job>(
            Job{JobKind::Piece, nullptr, std::make_unique<PieceSink>(*this, piece)});
        const http::Transfers::Id id =
            transfers_.StartPiece(addresses_.Current(), *job->piece, piece.offset,
                                  piece.offset + piece.length - 1, index_->fileSize);
        jobs_.emplace(id, std::move(job));
    }
}

// Fetches the chunk index of the file with the digest `fileSha256` into memory, no more than
// the bytes its `reference` gives.
void Patch::FetchIndex(JobKind kind, const ChunkIndexReference& reference,
                       const std::string& fileSha256) {
    auto job = std::make_unique<Job>(Job{kind, nullptr, nullptr});
    job->index = std::make_unique<IndexSink>(*this, reference.size);
    const http::Transfers::Id id =
        transfers_.Start("http://" + host_ + ChunkIndexRequestPath(fileSha256), *job->index);
    jobs_.emplace(id, std::move(job));
}

Patch::Result Patch::Ended(const http::Transfers::Ended& ended) {
    const auto found = jobs_.find(ended.id);
    const std::unique_ptr<Job> job = std::move(found->second);
    jobs_.erase(found);
    if (job->kind == JobKind::Piece) return PieceEnded(*job, ended.failure);
    // A chunk index the launcher cannot use (chunks::JudgeChunkIndex): the new file's leads to
    // the whole file, the installed release's to cutting the installed copy.
    if (job->kind == JobKind::InstalledIndex) {
        if (!ended.failure) held_ = job->index->Checked(*facts_.installedIndex, installed_.Size());
        job->index.reset();
        installedIndex_ = IndexState::In;
    } else {
        if (!ended.failure) index_ = job->index->Checked(facts_.index, size_);
        job->index.reset();
        if (!index_) return GiveUp(Result::Whole);
    }
    // Once both are in: with the installed release's index when it could be used, else by
    // cutting the installed copy.
    if (!index_ || installedIndex_ == IndexState::Wanted ||
        installedIndex_ == IndexState::Travelling) {
        return Result::Running;
    }
    return Build(std::move(held_));
}

// Cuts the installed copy by the new index's rule, handing each chunk to `each` as it ends.
void Patch::CutInstalledCopy(const std::function<void(const chunks::Chunk&)>& each) {
    chunks::Cutter cutter(index_->rule, each);
    local_.Read(installed_, 0, std::nullopt,
                [&](const char* data, std::size_t size) { cutter.Add(data, size); });
    cutter.Finish();
}

// Step 3: the plan from the chunks the partial file holds checked at their place and those the
// installed copy holds (`held`: the installed release's index; none: the copy is cut), followed
// as far as it goes without the network.
Patch::Result Patch::Build(std::optional<chunks::ChunkIndex> held) {
    const std::vector<chunks::Chunk>& wanted = index_->chunks;
    // The partial file keeps what an earlier run left there: chunks found at their place whole
    // are not fetched again.
    partial_ = std::make_unique<platform::FileReplacement>(target_, partialPath_,
                                                           platform::OutputFile::Mode::Append);
    std::uint64_t kept = partial_->File().Size();
    if (kept > index_->fileSize) {
        partial_->File().CutTo(index_->fileSize);
        kept = index_->fileSize;
    }
    done_.assign(wanted.size(), false);
    for (std::size_t i = 0; i < wanted.size() && wanted[i].offset + wanted[i].length <= kept; ++i) {
        done_[i] = local_.Holds(partial_->File(), wanted[i]);
    }
    std::vector<std::uint64_t> installedAt;
    {
        InstalledChunks installed(*index_, done_);
        const auto offer = [&](const chunks::Chunk& chunk) { installed.Offer(chunk); };
        if (held) {
            for (const chunks::Chunk& chunk : held->chunks) offer(chunk);
            held.reset();
        } else {
            CutInstalledCopy(offer);
        }
        installedAt = installed.Take();
    }
    // The pieces are asked for first; the installed copy's chunks are copied while they travel.
    pieces_.clear();
    copies_.clear();
    for (const PlannedRange& range : PlanChunks(*index_, done_, installedAt)) {
        if (range.source == Source::Installed) copies_.push_back(range);
        if (range.source == Source::Server) pieces_.push_back(range);
    }
    nextPiece_ = 0;
    nextCopy_ = 0;
    copied_ = 0;
    installedAt.clear();
    installedAt.shrink_to_fit();
    std::uint64_t missingBytes = 0;
    for (const PlannedRange& piece : pieces_) missingBytes += piece.length;
    ExpectTheRest(missingBytes);
    // The installed copy's chunks and what was found of them are gone: what stays is the new
    // index, its flags and the pieces.
    share_->ShrinkTo(wanted.size() * (sizeof(chunks::Chunk) + 1 + sizeof(PlannedRange)));
    if (!pieces_.empty()) return Result::Running;
    // Nothing travels: the copies are all there is.
    Result result = Result::Running;
    while (Copying()) result = CopyNext();
    return result;
}

Patch::Result Patch::CopyNext() {
    const PlannedRange& range = copies_[nextCopy_];
    const std::uint64_t step = std::min(kCopyStep, range.length - copied_);
    if (!local_.Copy(installed_, range.from + copied_, step, partial_->File(),
                     range.offset + copied_)) {
        // The installed copy ends before its index said: those chunks are fetched instead.
        pieces_.push_back({Source::Server, range.offset, range.length, 0});
        copied_ = range.length;
    } else {
        copied_ += step;
        if (copied_ == range.length) MarkDone(range.offset, range.offset + range.length);
    }
    if (copied_ == range.length) {
        ++nextCopy_;
        copied_ = 0;
    }
    if (Copying() || std::find(done_.begin(), done_.end(), false) != done_.end()) {
        return Result::Running;
    }
    return Check();
}

// The chunks from byte `first` to byte `end` (both at chunks' bounds) are done.
void Patch::MarkDone(std::uint64_t first, std::uint64_t end) {
    const std::vector<chunks::Chunk>& all = index_->chunks;
    auto chunk = std::lower_bound(
        all.begin(), all.end(), first,
        [](const chunks::Chunk& c, std::uint64_t offset) { return c.offset < offset; });
    for (; chunk != all.end() && chunk->offset + chunk->length <= end; ++chunk) {
        done_[static_cast<std::size_t>(chunk - all.begin())] = true;
    }
}

// The pieces to fetch: the new plan's ranges of the server, once the chunks done stay and those
// still to be copied are left to their copy.
void Patch::QueueMissing() {
    std::vector<bool> atHand = done_;
    for (std::size_t i = nextCopy_; i < copies_.size(); ++i) {
        const PlannedRange& copy = copies_[i];
        const std::vector<chunks::Chunk>& all = index_->chunks;
        auto chunk = std::lower_bound(
            all.begin(), all.end(), copy.offset,
            [](const chunks::Chunk& c, std::uint64_t offset) { return c.offset < offset; });
        for (; chunk != all.end() && chunk->offset < copy.offset + copy.length; ++chunk) {
            atHand[static_cast<std::size_t>(chunk - all.begin())] = true;
        }
    }
    pieces_.clear();
    for (const PlannedRange& range : PlanChunks(*index_, atHand, {})) {
        if (range.source == Source::Server) pieces_.push_back(range);
    }
    nextPiece_ = 0;
}

Patch::Result Patch::PieceEnded(Job& job, const std::exception_ptr& failure) {
    PieceSink& sink = *job.piece;
    // A piece stopped because another reply brought the whole file: that one decides.
    if (whole_ && !sink.Whole()) return Result::Running;
    MarkWritten(sink);
    if (!failure) {
        if (sink.Whole()) return Check();
        // A reply whose framing ended before the piece did leaves a hole.
        if (!sink.Complete()) return GiveUp(Result::Whole);
        if (std::find(done_.begin(), done_.end(), false) != done_.end()) return Result::Running;
        return Check();
    }
    try {
        std::rethrow_exception(failure);
    } catch (const http::ServerGone&) {
        EndJobs();
        whole_ = nullptr;
        return Result::Cut;
    } catch (const http::TransferError&) {
        // A piece answered with other bytes, a failure status (a 404 for this piece alone among
        // them: the content path itself is decided by a request for the whole file) or a reply
        // cut by its framing: the file goes on from the chunks complete from its first byte.
        return GiveUp(Result::Whole);
    }
}

// Reads the partial file back: its digest decides.
Patch::Result Patch::Check() {
    EndJobs();
    platform::OutputFile& file = partial_->File();
    if (file.Size() != index_->fileSize) return GiveUp(Result::WholeAgain);
    std::optional<platform::Sha256> digest = local_.Digest(file, index_->fileSize);
    if (!digest || hex::Lower(digest->Finish()) != sha256_) {
        return GiveUp(Result::WholeAgain);
    }
    return Result::Built;
}

void Patch::Resume() { QueueMissing(); }

Patch::Result Patch::GiveUp(Result result) {
    EndJobs();
    if (partial_) {
        // What follows goes on from the chunks complete from the first byte: a prefix of the
        // new file, which the rest of the whole file continues. A file built wrong goes whole.
        const std::uint64_t prefix =
            result == Result::WholeAgain ? 0 : CompletePrefix(*index_, done_);
        if (prefix == 0) {
            partial_->Discard();
        } else {
            partial_->File().CutTo(prefix);
            partial_->Keep();
        }
        partial_.reset();
    }
    if (result != Result::Cut && index_ && progress_) progress_->Expect(index_->fileSize);
    return result;
}

void Patch::EndJobs() {
    for (const auto& [id, job] : jobs_) {
        if (job->piece && (!whole_ || job->piece->Whole())) MarkWritten(*job->piece);
        transfers_.Abandon(id);
    }
    jobs_.clear();
}

// The chunks whose every byte the piece's reply has written are done.
void Patch::MarkWritten(const PieceSink& sink) {
    MarkDone(sink.Start(), sink.Start() + sink.Written());
}

void Patch::Travelled(std::uint64_t bytes) {
    travelled_ += bytes;
    if (progress_) progress_->Received(travelled_);
}

void Patch::ExpectTheRest(std::uint64_t bytes) {
    if (progress_) progress_->Expect(travelled_ + bytes);
}

}  // namespace updater
