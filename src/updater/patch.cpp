#include "updater/patch.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "platform/digest.h"
#include "text/hex.h"
#include "updater/chunks/cutter.h"
#include "updater/http/body_sink.h"
#include "updater/http/transfer_error.h"
#include "updater/limits.h"
#include "updater/server_layout.h"

namespace updater {
namespace {

// The installed copy and the partial file are read in blocks of this size.
constexpr std::size_t kBlockSize = 1024 * 1024;

// Reads `size` bytes from `offset`, fewer only at the end of the file.
std::size_t ReadFully(platform::OutputFile& file, std::uint64_t offset, char* buffer,
                      std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const std::size_t read = file.ReadAt(offset + got, buffer + got, size - got);
        if (read == 0) break;
        got += read;
    }
    return got;
}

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
    PieceSink(Patch& patch, Piece piece)
        : patch_(patch), piece_(piece), first_(piece.from), length_(piece.to - piece.from) {}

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
        patch_.pending_.clear();
        patch_.ExpectTheRest(patch_.index_->fileSize);
        written_ = 0;
    }

    bool Whole() const { return patch_.whole_ == this; }
    // Where its bytes go in the file, and how many came.
    std::uint64_t Start() const { return Whole() ? 0 : first_; }
    std::uint64_t Written() const { return written_; }
    bool Complete() const { return written_ == length_; }
    Piece Chunks() const { return piece_; }

  private:
    void StopUnlessMine() const {
        if (patch_.whole_ && !Whole()) {
            throw http::TransferError("another reply brings the whole file");
        }
    }

    Patch& patch_;
    Piece piece_;
    std::uint64_t first_;
    std::uint64_t length_;
    std::uint64_t written_ = 0;
};

struct Patch::Job {
    JobKind kind;
    std::unique_ptr<IndexSink> index;
    std::unique_ptr<PieceSink> piece;
    // Where a piece was asked for.
    std::string address;
};

// What a patch holds for each chunk of the new index once it is read: the chunk, its place in
// the order by digest while the installed copy's chunks are looked up, its share of the pieces
// (at most one for every two chunks, each two places and two offsets) and its flag in done_.
constexpr std::uint64_t kBytesPerNewChunk =
    sizeof(chunks::Chunk) + sizeof(std::uint32_t) + sizeof(std::size_t) + sizeof(std::uint64_t) + 1;
static_assert(kChunkIndexSizeLimit / kIndexBytesPerChunk <= 0xFFFFFFFF,
              "a chunk's place in the order by digest fits in 32 bits");
// What a patch holds for each fine chunk of a fine index once it is read: the fine chunk, its
// entry in the match's order by digest, a copy, a range left to fetch and its piece, and one
// region of the installed copy to match.
constexpr std::uint64_t kBytesPerFineChunk =
    sizeof(chunks::Chunk) + 3 * sizeof(std::uint64_t) + sizeof(chunks::FineCopy) +
    2 * sizeof(chunks::ByteRange) + 4 * sizeof(std::uint64_t);
// Each fine chunk takes 36 bytes of a fine index's bytes.
constexpr std::uint64_t kFineIndexBytesPerChunk = 36;
static_assert(2 * kChunkIndexSizeLimit +
                      kChunkIndexSizeLimit / kIndexBytesPerChunk *
                          (kBytesPerNewChunk + sizeof(chunks::Chunk)) +
                      kFineIndexSizeLimit +
                      kFineIndexSizeLimit / kFineIndexBytesPerChunk * kBytesPerFineChunk <=
                  kChunkIndexMemoryBudget,
              "a patch whose three indexes are at their limit fits in the memory for indexes");

bool Patch::UsesInstalledIndex(const PatchFacts& facts, std::uint64_t installedSize) {
    return facts.installedIndex && facts.installedSha256 && facts.installedSize &&
           facts.installedIndex->size <= kChunkIndexSizeLimit &&
           installedSize == *facts.installedSize;
}

bool Patch::UsesFineIndex(const PatchFacts& facts) {
    return facts.fineIndex && facts.fineIndex->size <= kFineIndexSizeLimit;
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
    if (UsesFineIndex(facts)) {
        cost += facts.fineIndex->size +
                facts.fineIndex->size / kFineIndexBytesPerChunk * kBytesPerFineChunk;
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
      ui_(ui),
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
    }
    // The fine index comes beside the chunk indexes, as soon as a transfer is free for it.
    if (UsesFineIndex(facts_) && !fineStarted_ && jobs_.size() < allowance) {
        auto job = std::make_unique<Job>(Job{JobKind::FineIndex, nullptr, nullptr, {}});
        job->index = std::make_unique<IndexSink>(*this, facts_.fineIndex->size);
        const http::Transfers::Id id =
            transfers_.Start("http://" + host_ + FineIndexRequestPath(sha256_), *job->index);
        jobs_.emplace(id, std::move(job));
        fineStarted_ = true;
    }
    while (partial_ && !whole_ && !pending_.empty() && jobs_.size() < allowance) {
        auto job = std::make_unique<Job>(Job{JobKind::Piece, nullptr,
                                             std::make_unique<PieceSink>(*this, pending_.front()),
                                             addresses_.Current()});
        pending_.pop_front();
        const http::Transfers::Id id =
            transfers_.StartPiece(job->address, *job->piece, job->piece->Chunks().from,
                                  job->piece->Chunks().to - 1, index_->fileSize);
        jobs_.emplace(id, std::move(job));
    }
}

// Fetches the chunk index of the file with the digest `fileSha256` into memory, no more than
// the bytes its `reference` gives.
void Patch::FetchIndex(JobKind kind, const ChunkIndexReference& reference,
                       const std::string& fileSha256) {
    auto job = std::make_unique<Job>(Job{kind, nullptr, nullptr, {}});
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
    // A fine index that did not come is judged as none.
    if (job->kind == JobKind::FineIndex) {
        fineEnded_ = true;
        if (!ended.failure) fine_ = std::move(job->index);
        if (!awaitingFine_) return Result::Running;
        awaitingFine_ = false;
        return Build(held_ ? &*held_ : nullptr);
    }
    // A chunk index the launcher cannot use (chunks::JudgeChunkIndex): the new file's leads to
    // the whole file, the installed release's to cutting the installed copy.
    if (job->kind == JobKind::InstalledIndex) {
        if (!ended.failure) held_ = job->index->Checked(*facts_.installedIndex, installed_.Size());
        return BuildWhenReady();
    }
    if (!ended.failure) index_ = job->index->Checked(facts_.index, size_);
    job->index.reset();
    if (!index_) return GiveUp(Result::Whole);
    // The installed release's index tells which chunks the installed copy holds, without reading
    // it, when the copy has the size that release gives it: a copy cut short or grown since is
    // cut instead.
    if (UsesInstalledIndex(facts_, installed_.Size())) {
        FetchIndex(JobKind::InstalledIndex, *facts_.installedIndex, *facts_.installedSha256);
        return Result::Running;
    }
    return BuildWhenReady();
}

Patch::Result Patch::BuildWhenReady() {
    if (UsesFineIndex(facts_) && !fineEnded_) {
        awaitingFine_ = true;
        return Result::Running;
    }
    return Build(held_ ? &*held_ : nullptr);
}

// Cuts the installed copy by the new index's rule, handing each chunk to `each` as it ends.
void Patch::CutInstalledCopy(const std::function<void(const chunks::Chunk&)>& each) {
    chunks::Cutter cutter(index_->rule, each);
    std::vector<char> block(kBlockSize);
    for (std::uint64_t at = 0;;) {
        const std::size_t got = installed_.ReadAt(at, block.data(), block.size());
        if (got == 0) break;
        cutter.Add(block.data(), got);
        at += got;
        KeepResponsiveOrStop(ui_);
    }
    cutter.Finish();
}

Patch::Result Patch::Build(const chunks::ChunkIndex* held) {
    const std::vector<chunks::Chunk>& wanted = index_->chunks;
    done_.assign(wanted.size(), false);
    // The partial file keeps what an earlier run left there: chunks found at their place whole
    // are not fetched again.
    partial_ = std::make_unique<platform::FileReplacement>(target_, partialPath_,
                                                           platform::OutputFile::Mode::Append);
    std::uint64_t kept = partial_->File().Size();
    if (kept > index_->fileSize) {
        partial_->File().CutTo(index_->fileSize);
        kept = index_->fileSize;
    }
    std::vector<std::uint32_t> missing;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (wanted[i].offset + wanted[i].length <= kept && Holds(i)) {
            done_[i] = true;
        } else {
            missing.push_back(static_cast<std::uint32_t>(i));
        }
    }
    // Each chunk of the installed copy, in its order, fills every missing chunk of the new file
    // with its digest and length.
    const auto digestLess = [&](std::uint32_t a, std::uint32_t b) {
        return wanted[a].digest < wanted[b].digest;
    };
    std::sort(missing.begin(), missing.end(), digestLess);
    // The fine index, when there is a usable one, and the installed copy's chunks that no missing
    // chunk has the digest of: where the fine match looks, no more of them than it has fine
    // chunks (its share of memory counts one each).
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
    const auto copy = [&](const chunks::Chunk& from) {
        auto it = std::lower_bound(missing.begin(), missing.end(), from.digest,
                                   [&](std::uint32_t i, const platform::Sha256::Digest& digest) {
                                       return wanted[i].digest < digest;
                                   });
        if ((it == missing.end() || wanted[*it].digest != from.digest) && regionsLeft > 0) {
            regions.push_back({from.offset, from.length});
            --regionsLeft;
        }
        for (; it != missing.end() && wanted[*it].digest == from.digest; ++it) {
            if (!done_[*it] && wanted[*it].length == from.length) {
                done_[*it] = CopyFromInstalled(*it, from);
            }
        }
    };
    if (held) {
        for (const chunks::Chunk& chunk : held->chunks) copy(chunk);
    } else {
        CutInstalledCopy(copy);
    }
    held_.reset();
    if (!fine || !QueueFineMatch(*fine, regions)) QueueMissing();
    std::uint64_t missingBytes = 0;
    for (const Piece& piece : pending_) missingBytes += piece.to - piece.from;
    ExpectTheRest(missingBytes);
    // The installed copy's chunks, the order by digest and the fine index are gone: what stays
    // is the new index and the pieces.
    share_->ShrinkTo(wanted.size() * (kBytesPerNewChunk - sizeof(std::uint32_t)) +
                     pending_.size() * sizeof(Piece));
    return pending_.empty() ? Check() : Result::Running;
}

// Whether the partial file holds the chunk at its place.
bool Patch::Holds(std::size_t chunk) {
    const chunks::Chunk& wanted = index_->chunks[chunk];
    std::vector<char> block(
        static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, wanted.length)));
    platform::Sha256 digest;
    for (std::uint64_t at = 0; at < wanted.length;) {
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), wanted.length - at));
        if (ReadFully(partial_->File(), wanted.offset + at, block.data(), size) != size) {
            return false;
        }
        digest.Update(block.data(), size);
        at += size;
        KeepResponsiveOrStop(ui_);
    }
    return digest.Finish() == wanted.digest;
}

// Copies the installed copy's chunk `from` to the place of the new file's chunk `chunk`; false
// when the installed copy ends before it.
bool Patch::CopyFromInstalled(std::size_t chunk, const chunks::Chunk& from) {
    const chunks::Chunk& wanted = index_->chunks[chunk];
    std::vector<char> block(
        static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, wanted.length)));
    for (std::uint64_t at = 0; at < wanted.length;) {
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), wanted.length - at));
        if (ReadFully(installed_, from.offset + at, block.data(), size) != size) return false;
        partial_->File().WriteAt(wanted.offset + at, block.data(), size);
        at += size;
        KeepResponsiveOrStop(ui_);
    }
    return true;
}

// Every run of adjacent chunks not done is one piece to fetch.
void Patch::QueueMissing() {
    const std::vector<chunks::Chunk>& all = index_->chunks;
    pending_.clear();
    for (std::size_t i = 0; i < done_.size();) {
        if (done_[i]) {
            ++i;
            continue;
        }
        Piece piece{i, i, all[i].offset, 0};
        while (piece.end < done_.size() && !done_[piece.end]) ++piece.end;
        piece.to = all[piece.end - 1].offset + all[piece.end - 1].length;
        pending_.push_back(piece);
        i = piece.end;
    }
}

bool Patch::QueueFineMatch(const chunks::FineIndex& fine,
                           const std::vector<chunks::ByteRange>& regions) {
    const std::vector<chunks::Chunk>& all = index_->chunks;
    std::vector<bool> lacking(done_.size());
    for (std::size_t i = 0; i < done_.size(); ++i) lacking[i] = !done_[i];
    const chunks::FineMatch match = chunks::MatchFine(
        *index_, lacking, fine, regions, [&](std::uint64_t at, char* buffer, std::size_t size) {
            KeepResponsiveOrStop(ui_);
            return ReadFully(installed_, at, buffer, size);
        });
    for (const chunks::FineCopy& copy : match.copies) {
        if (!CopyBytes(copy.newOffset, copy.installedOffset, copy.length)) return false;
    }
    // Each range left is a piece within the chunks it touches; a lacking chunk that no range
    // touches was filled by copies alone.
    pending_.clear();
    std::vector<bool> touched(all.size(), false);
    const auto startsAfter = [](std::uint64_t offset, const chunks::Chunk& chunk) {
        return offset < chunk.offset;
    };
    for (const chunks::ByteRange& range : match.fetch) {
        const std::uint64_t to = range.offset + range.length;
        Piece piece{0, 0, range.offset, to};
        piece.first = static_cast<std::size_t>(
            std::upper_bound(all.begin(), all.end(), range.offset, startsAfter) - all.begin() - 1);
        piece.end = static_cast<std::size_t>(
            std::upper_bound(all.begin(), all.end(), to - 1, startsAfter) - all.begin());
        for (std::size_t i = piece.first; i < piece.end; ++i) touched[i] = true;
        pending_.push_back(piece);
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (lacking[i] && !touched[i]) done_[i] = true;
    }
    return true;
}

// Copies `length` bytes of the installed copy from `from` to `to` of the partial file; false
// when the installed copy ends before them.
bool Patch::CopyBytes(std::uint64_t to, std::uint64_t from, std::uint64_t length) {
    std::vector<char> block(static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, length)));
    for (std::uint64_t at = 0; at < length;) {
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - at));
        if (ReadFully(installed_, from + at, block.data(), size) != size) return false;
        partial_->File().WriteAt(to + at, block.data(), size);
        at += size;
    }
    KeepResponsiveOrStop(ui_);
    return true;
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
    } catch (const http::StatusFailure& status) {
        // A server tree without content paths: the piece, and every later one, is asked for at
        // the entry's fixed path.
        if (status.Status() != 404 || sink.Whole() || job.address != addresses_.content ||
            addresses_.content == addresses_.fixed) {
            return GiveUp(Result::Whole);
        }
        addresses_.contentMissing = true;
        pending_.push_front(sink.Chunks());
        return Result::Running;
    } catch (const http::TransferError&) {
        return GiveUp(Result::Whole);
    }
}

// Reads the partial file back: its digest decides.
Patch::Result Patch::Check() {
    EndJobs();
    platform::OutputFile& file = partial_->File();
    if (file.Size() != index_->fileSize) return GiveUp(Result::WholeAgain);
    platform::Sha256 digest;
    std::vector<char> block(kBlockSize);
    for (std::uint64_t at = 0;;) {
        const std::size_t got = file.ReadAt(at, block.data(), block.size());
        if (got == 0) break;
        digest.Update(block.data(), got);
        at += got;
        KeepResponsiveOrStop(ui_);
    }
    if (hex::Lower(digest.Finish()) != sha256_) return GiveUp(Result::WholeAgain);
    return Result::Built;
}

void Patch::Resume() { QueueMissing(); }

Patch::Result Patch::GiveUp(Result result) {
    EndJobs();
    if (partial_) {
        // What follows goes on from the chunks complete from the first byte: a prefix of the
        // new file, which the rest of the whole file continues. A file built wrong goes whole.
        const std::uint64_t prefix = result == Result::WholeAgain ? 0 : CompletePrefix();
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

std::uint64_t Patch::CompletePrefix() const {
    const auto missing = std::find(done_.begin(), done_.end(), false);
    if (missing == done_.end()) return index_->fileSize;
    return index_->chunks[static_cast<std::size_t>(missing - done_.begin())].offset;
}

// The chunks whose every byte the piece's reply has written are done; so, once the piece is
// complete, are the chunks it shares with copies of a fine match, unless another piece still
// fetches bytes of them.
void Patch::MarkWritten(const PieceSink& sink) {
    const std::vector<chunks::Chunk>& all = index_->chunks;
    const std::uint64_t start = sink.Start();
    const std::uint64_t end = start + sink.Written();
    const std::size_t last = sink.Whole() ? all.size() : sink.Chunks().end;
    for (std::size_t i = sink.Whole() ? 0 : sink.Chunks().first; i < last; ++i) {
        const bool written = all[i].offset >= start && all[i].offset + all[i].length <= end;
        if (written || (!sink.Whole() && sink.Complete() && !OthersFetch(i, sink))) {
            done_[i] = true;
        }
    }
}

bool Patch::OthersFetch(std::size_t chunk, const PieceSink& sink) const {
    const auto touches = [chunk](const Piece& piece) {
        return piece.first <= chunk && chunk < piece.end;
    };
    for (const Piece& piece : pending_) {
        if (touches(piece)) return true;
    }
    for (const auto& [id, job] : jobs_) {
        if (job->piece && job->piece.get() != &sink && !job->piece->Complete() &&
            touches(job->piece->Chunks())) {
            return true;
        }
    }
    return false;
}

void Patch::Travelled(std::uint64_t bytes) {
    travelled_ += bytes;
    if (progress_) progress_->Received(travelled_);
}

void Patch::ExpectTheRest(std::uint64_t bytes) {
    if (progress_) progress_->Expect(travelled_ + bytes);
}

}  // namespace updater
