#include "updater/fetch/patch.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "platform/digest.h"
#include "text/hex.h"
#include "updater/contract/chunks/cutter.h"
#include "updater/contract/server_layout.h"
#include "updater/fetch/file_plan.h"
#include "updater/http/body_sink.h"
#include "updater/http/transfer_error.h"
#include "updater/limits.h"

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
    // The fine index these bytes hold when they are exactly those `reference` names and refine
    // `index`.
    std::optional<chunks::FineIndex> Fine(const ChunkIndexReference& reference,
                                          const chunks::ChunkIndex& index) const {
        return chunks::JudgeFineIndex(bytes_, index, reference.sha256, reference.size).index;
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
        // The bytes before the digest's frontier are in place and taken in already (a piece asked
        // for again after a cut): they are never written twice.
        const std::uint64_t at = Start() + written_;
        const std::uint64_t frontier = patch_.frontier_.Frontier();
        const std::size_t skip = static_cast<std::size_t>(
            std::min<std::uint64_t>(size, frontier > at ? frontier - at : 0));
        patch_.partial_->File().WriteAt(at + skip, data + skip, size - skip);
        patch_.frontier_.Take(at, data, size);
        written_ += size;
        patch_.Travelled(size);
    }
    void Reset() override {
        StopUnlessMine();
        patch_.whole_ = this;
        patch_.partial_->File().CutTo(0);
        patch_.frontier_.Restart();
        patch_.done_.assign(patch_.done_.size(), false);
        patch_.split_.clear();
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

std::uint64_t Patch::FineIndexCost(const ChunkIndexReference& fine) {
    return fine.size + fine.size / kFineIndexBytesPerChunk * kBytesPerFineChunk;
}

bool Patch::UsesFineIndex(const PatchFacts& facts, std::uint64_t installedSize,
                          std::uint64_t memory) {
    return facts.fineIndex && facts.fineIndex->size <= kFineIndexSizeLimit &&
           IndexCost(facts, installedSize) + FineIndexCost(*facts.fineIndex) <= memory;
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
        const bool fine = UsesFineIndex(facts_, installed_.Size(), memory_.Total());
        share_ = memory_.Take(IndexCost(facts_, installed_.Size()) +
                              (fine ? FineIndexCost(*facts_.fineIndex) : 0));
        if (!share_) return;
        indexStarted_ = true;
        FetchIndex(JobKind::NewIndex, facts_.index.size, ChunkIndexRequestPath(sha256_));
        // The installed release's index tells which chunks the installed copy holds, without
        // reading it, when the copy has the size that release gives it: a copy cut short or grown
        // since is cut instead.
        if (UsesInstalledIndex(facts_, installed_.Size())) installedIndex_ = IndexState::Wanted;
        if (fine) fineIndex_ = IndexState::Wanted;
    }
    // The indexes travel side by side where the allowance lets them, the fine index last, so that
    // one connection stays one.
    if (installedIndex_ == IndexState::Wanted && jobs_.size() < allowance) {
        installedIndex_ = IndexState::Travelling;
        FetchIndex(JobKind::InstalledIndex, facts_.installedIndex->size,
                   ChunkIndexRequestPath(*facts_.installedSha256));
    }
    if (fineIndex_ == IndexState::Wanted && jobs_.size() < allowance) {
        fineIndex_ = IndexState::Travelling;
        FetchIndex(JobKind::FineIndex, facts_.fineIndex->size, FineIndexRequestPath(sha256_));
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

// Fetches the index at the server's `path` into memory, no more than the `size` bytes its
// reference gives.
void Patch::FetchIndex(JobKind kind, std::uint64_t size, const std::string& path) {
    auto job = std::make_unique<Job>(Job{kind, nullptr, nullptr});
    job->index = std::make_unique<IndexSink>(*this, size);
    const http::Transfers::Id id = transfers_.Start("http://" + host_ + path, *job->index);
    jobs_.emplace(id, std::move(job));
}

Patch::Result Patch::Ended(const http::Transfers::Ended& ended) {
    const auto found = jobs_.find(ended.id);
    const std::unique_ptr<Job> job = std::move(found->second);
    jobs_.erase(found);
    if (job->kind == JobKind::Piece) return PieceEnded(*job, ended.failure);
    // A chunk index the launcher cannot use (chunks::JudgeChunkIndex): the new file's leads to
    // the whole file, the installed release's to cutting the installed copy. The fine index's
    // bytes wait for the new index, which they are judged against; one that did not come is none.
    if (job->kind == JobKind::InstalledIndex) {
        if (!ended.failure) held_ = job->index->Checked(*facts_.installedIndex, installed_.Size());
        job->index.reset();
        installedIndex_ = IndexState::In;
    } else if (job->kind == JobKind::FineIndex) {
        if (!ended.failure) fine_ = std::move(job->index);
        fineIndex_ = IndexState::In;
    } else {
        if (!ended.failure) index_ = job->index->Checked(facts_.index, size_);
        job->index.reset();
        if (!index_) return GiveUp(Result::Whole);
    }
    // Once all are in: with the installed release's index when it could be used, else by
    // cutting the installed copy.
    const auto waiting = [](IndexState state) {
        return state == IndexState::Wanted || state == IndexState::Travelling;
    };
    if (!index_ || waiting(installedIndex_) || waiting(fineIndex_)) return Result::Running;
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
        done_[i] = local_.Holds(partial_->File(), wanted[i], frontier_);
    }
    // The fine index, when there is a usable one, and the installed copy's chunks that the new
    // file does not hold: where the fine match looks, no more of them than it has fine chunks (its
    // share of memory counts one each).
    std::optional<chunks::FineIndex> fine;
    if (fine_) fine = fine_->Fine(*facts_.fineIndex, *index_);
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
    if (!pieces_.empty()) return Result::Running;
    // Nothing travels: the copies are all there is, and with none the partial file holds every
    // chunk already and is checked at once.
    if (!Copying()) return Check();
    Result result = Result::Running;
    while (Copying()) result = WorkNext();
    return result;
}

bool Patch::Working() const {
    return partial_ && !whole_ && (Copying() || frontier_.Behind() > frontier_.Frontier());
}

Patch::Result Patch::WorkNext() {
    // The digest first takes in what is placed at its frontier, so that the copies after it are
    // taken in as they are made, not read back.
    if (frontier_.Behind() > frontier_.Frontier()) {
        if (!local_.CatchUp(partial_->File(), frontier_, kCopyStep)) {
            return GiveUp(Result::WholeAgain);
        }
        return Result::Running;
    }
    const PlannedRange& range = copies_[nextCopy_];
    const std::uint64_t step = std::min(kCopyStep, range.length - copied_);
    if (!local_.Copy(installed_, range.from + copied_, step, partial_->File(),
                     range.offset + copied_, frontier_)) {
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
    if (Copying() || std::find(done_.begin(), done_.end(), false) != done_.end()) {
        return Result::Running;
    }
    return Check();
}

FilePlan Patch::MatchFine(const chunks::FineIndex& fine, const std::vector<bool>& lacking,
                          const FilePlan& plan, const std::vector<chunks::ByteRange>& regions) {
    const chunks::FineMatch match = chunks::MatchFine(
        *index_, lacking, fine, regions, [&](std::uint64_t at, char* buffer, std::size_t size) {
            std::size_t got = 0;
            local_.Read(installed_, at, size, [&](const char* data, std::size_t length) {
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

std::size_t Patch::ChunkAt(std::uint64_t offset) const {
    const std::vector<chunks::Chunk>& all = index_->chunks;
    const auto after = std::upper_bound(
        all.begin(), all.end(), offset,
        [](std::uint64_t at, const chunks::Chunk& chunk) { return at < chunk.offset; });
    return static_cast<std::size_t>(after - all.begin()) - 1;
}

void Patch::MarkPlaced(std::uint64_t first, std::uint64_t end) {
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

std::uint64_t Patch::CopiedInto(const chunks::Chunk& chunk) const {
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
void Patch::QueueMissing() {
    pieces_ = PlanRest(*index_, done_, copies_);
    nextPiece_ = 0;
    for (SplitChunk& split : split_) {
        if (done_[split.chunk]) continue;
        const chunks::Chunk& chunk = index_->chunks[split.chunk];
        split.unplaced = chunk.length - CopiedInto(chunk);
    }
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

// The digest of the whole partial file decides: only the bytes not yet taken in at the frontier
// are read back for it.
Patch::Result Patch::Check() {
    EndJobs();
    platform::OutputFile& file = partial_->File();
    if (file.Size() != index_->fileSize) return GiveUp(Result::WholeAgain);
    frontier_.Placed(frontier_.Frontier(), index_->fileSize);
    if (!local_.CatchUp(file, frontier_, index_->fileSize) ||
        frontier_.Frontier() != index_->fileSize || hex::Lower(frontier_.Finish()) != sha256_) {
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
    MarkPlaced(sink.Start(), sink.Start() + sink.Written());
}

void Patch::Travelled(std::uint64_t bytes) {
    travelled_ += bytes;
    if (progress_) progress_->Received(travelled_);
}

void Patch::ExpectTheRest(std::uint64_t bytes) {
    if (progress_) progress_->Expect(travelled_ + bytes);
}

}  // namespace updater
