#include "updater/download.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/digest.h"
#include "platform/files.h"
#include "updater/http/counting_sink.h"
#include "updater/http/digest_sink.h"
#include "updater/http/file_sink.h"
#include "updater/http/size_limit_sink.h"
#include "updater/limits.h"
#include "updater/server_layout.h"

namespace updater {
namespace {

using Clock = platform::WaitClock;
using std::chrono::milliseconds;

// Runs the steps of one file again while another program holds the file, with short growing
// pauses that keep the window drawn and take a stop; any other failure, and one that lasts past
// the limit, goes on to the caller as it is.
class HeldFileRetries {
  public:
    explicit HeldFileRetries(UserInterface& ui) : ui_(ui) {}

    template <typename Step>
    decltype(auto) Run(Step step) {
        for (milliseconds pause = kFirstHeldFilePause;;
             pause = std::min(pause * 2, kLongestHeldFilePause)) {
            try {
                return step();
            } catch (const platform::FileError& failure) {
                if (!failure.HeldByAnother()) throw;
                if (deadline_ == kNoDeadline) deadline_ = Clock::now() + kHeldFileLimit;
                if (Clock::now() >= deadline_) throw;
            }
            WaitResponsively(ui_, std::min(Clock::now() + pause, deadline_), platform::SleepSlice);
        }
    }

  private:
    // Until a step first finds the file held, the retries have no deadline.
    static constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

    UserInterface& ui_;
    Clock::time_point deadline_ = kNoDeadline;
};

// The kept part of a body is read back in blocks of this size.
constexpr std::size_t kKeptBlockSize = 1024 * 1024;

bool IsServerGone(const http::TransferError& failure) {
    return dynamic_cast<const http::ServerGone*>(&failure) != nullptr;
}

// The part of a body kept beside its file (file + kPartialSuffix) by a transfer that was cut:
// how many bytes, and their digest, which the rest of the body continues.
struct KeptBody {
    std::uint64_t bytes = 0;
    platform::Sha256 digest;
};

// The body kept at `partial`. Nothing kept when there is no such file, or when it cannot be
// read: the body then starts from zero. Keeps the window responsive between the blocks read, and
// throws UpdateStopped on a stop.
KeptBody ReadKeptBody(const platform::FilePath& partial, UserInterface& ui) {
    if (platform::KindOf(partial) != platform::FileKind::File) return {};
    try {
        KeptBody kept;
        platform::InputFile file(partial);
        std::vector<char> block(kKeptBlockSize);
        for (std::size_t got; (got = file.Read(block.data(), block.size())) > 0;) {
            kept.digest.Update(block.data(), got);
            kept.bytes += got;
            KeepResponsiveOrStop(ui);
        }
        return kept;
    } catch (const platform::FileError&) {
        return {};
    }
}

}  // namespace

// One file being fetched: the file held open, the body's file beside it, and the sinks that
// check the body on its way there.
class Downloads::File {
  public:
    // What becomes of the file after one of its transfers ended.
    enum class Next {
        // Its other transfers run on.
        Running,
        // Its transfer starts again now (Restart()).
        Again,
        // Its transfer starts again after the resume pause (Restart()).
        AfterPause,
        // It is over: Outcome().
        Over,
    };

    // With `requestPath`, the file is asked for there alone; else at the entry's paths.
    File(const std::string& host, const std::string& directory, std::string name,
         const std::optional<std::string>& requestPath, UserInterface& ui,
         http::Transfers& transfers, IndexMemory& indexMemory, bool contentPaths,
         const std::optional<std::string>& sha256, std::optional<std::uint64_t> size, bool resume,
         std::optional<EntryProgress> progress, const std::optional<PatchFacts>& facts)
        : name_(std::move(name)),
          ui_(ui),
          transfers_(transfers),
          retries_(ui),
          path_(platform::CodePagePath(directory + name_)),
          partialPath_(platform::CodePagePath(path_.Text() + kPartialSuffix)),
          target_(retries_.Run(
              [&] { return platform::OutputFile(path_, platform::OutputFile::Mode::HoldPlace); })),
          sha256_(sha256),
          size_(size),
          // Only a body that a digest will judge whole is ever continued: bytes kept from another
          // version of the file are then found out.
          resumable_(resume && sha256),
          progress_(progress) {
        addresses_.fixed = "http://" + host + requestPath.value_or(EntryRequestPath(name_));
        addresses_.content = contentPaths && sha256_ && !requestPath
                                 ? "http://" + host + ContentRequestPath(*sha256_)
                                 : addresses_.fixed;
        if (contentPaths && resumable_ && facts &&
            Patch::Applies(*facts, size_, target_.Size(), indexMemory)) {
            patch_ =
                std::make_unique<Patch>(*facts, host, *sha256_, *size_, addresses_, target_, path_,
                                        partialPath_, transfers_, indexMemory, ui_, progress_);
        }
    }

    // A body that can be continued is kept for the next run on every way out but the end of
    // Finish(); else the body's file goes.
    ~File() {
        if (partial_ && !finished_ && resumable_ && fileSink_->Size() > 0) partial_->Keep();
    }

    const std::string& Name() const { return name_; }
    bool Owns(http::Transfers::Id ended) const {
        return ended == id || (patch_ && patch_->Owns(ended));
    }
    // How many transfers it runs: one, or a patch's (at least one while it is being built).
    std::size_t Transfers() const {
        return patch_ ? std::max<std::size_t>(patch_->Running(), 1) : 1;
    }
    // A patch starts the transfers it may, keeping at most `allowance` running.
    void Fill(std::size_t allowance) {
        if (patch_) patch_->Fill(allowance);
    }
    // Starts the transfer of the file's body (or of its rest), or lets a patch go on after a cut.
    void Restart() {
        if (patch_) {
            patch_->Resume();
            return;
        }
        OpenBody();
        id = transfers_.Start(addresses_.Current(), *sink_, rangeFrom_, HeadSeen());
    }
    void Abandon() {
        transfers_.Abandon(id);
        patch_.reset();
    }
    TransferOutcome Outcome() const { return outcome_; }
    bool Patching() const { return patch_ != nullptr; }
    // What the head of each reply tells the progress, when it is followed.
    std::function<void(const http::ReplyHead&)> HeadSeen() {
        if (!progress_) return {};
        return [this](const http::ReplyHead& head) { progress_->Announce(head); };
    }
    // The transfer ran on while a box stood open for another file.
    void HeldUp() { heldUp_ = true; }
    http::Transfers::Id id = 0;
    // Called just before the whole body takes the file's place (Downloads::BeforeReplacing).
    std::function<void()> beforeReplacing;

    // (Re)opens the body's file, continuing the bytes kept there when the body resumes: those of
    // a transfer of this pass as it left them, else those an earlier run left, read back.
    void OpenBody() {
        KeptBody kept = carried_     ? std::move(*carried_)
                        : resumable_ ? ReadKeptBody(partialPath_, ui_)
                                     : KeptBody();
        carried_.reset();
        // Kept bytes that reach the size leave no rest to ask for: the body starts from zero.
        if (size_ && kept.bytes >= *size_) kept = KeptBody();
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
        partial_ = retries_.Run([&] {
            return std::make_unique<platform::FileReplacement>(
                path_, partialPath_,
                kept.bytes > 0 ? platform::OutputFile::Mode::Append
                               : platform::OutputFile::Mode::Truncate);
        });
        fileSink_.emplace(partial_->File(), kept.bytes);
        // The digest is computed, and the size held to, only where the manifest gives them; a
        // body beyond its size is refused before it reaches the digest or the file. Both count
        // the bytes kept.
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
        rangeFrom_ = kept.bytes;
    }

    // Finishes the file after one of its transfers ended, with a failure (an
    // http::TransferError) or none.
    Next Finish(const http::Transfers::Ended& ended) {
        if (patch_ && patch_->Owns(ended.id)) return FinishPatch(ended);
        try {
            if (ended.failure) std::rethrow_exception(ended.failure);
            if (digest_) digest_->Check();
        } catch (const http::StatusFailure& error) {
            // A server tree without content paths: the file is asked for at its fixed path, once.
            if (error.Status() != 404 || addresses_.Current() == addresses_.fixed) {
                return Failed(error);
            }
            addresses_.contentMissing = true;
            Carry();
            return Next::Again;
        } catch (const http::TransferError& error) {
            return Failed(error);
        }
        return Install();
    }

  private:
    // The whole transfer failed with `error`.
    // A body cut on its way is kept to be continued, after a pause or on the next run; only when
    // the retries fail too is the server gone. Every other failed transfer, a body that does not
    // match its digest or is longer than its size among them, is reported alike, and what was
    // kept of its body goes. A body that cannot be written is not a transfer failure: its
    // FileError goes on to the caller, which tells the player the file could not be written. A
    // stop goes on too.
    Next Failed(const http::TransferError& error) {
        const bool gone = IsServerGone(error);
        const bool keep = gone && resumable_ && fileSink_->Size() > 0;
        if (keep) {
            Carry();
        } else {
            partial_->Discard();
        }
        return Cut(gone, keep);
    }

    // The bytes written are kept, for the transfer that goes on from them.
    void Carry() {
        partial_->Keep();
        carried_ =
            KeptBody{fileSink_->Size(), digest_ ? digest_->TakeDigest() : platform::Sha256()};
    }

    // A transfer failed: the server `gone` or not, and bytes kept or not.
    Next Cut(bool gone, bool kept) {
        // A web server drops a connection whose data is not taken for a while (nginx after
        // 60 s), so a transfer cut while a box stood open says nothing of the server: it is
        // tried once more, from the bytes kept or from the start.
        if (gone && heldUp_) {
            heldUp_ = false;
            return Next::AfterPause;
        }
        if (kept && resumes_++ < kResumeRetries) return Next::AfterPause;
        patch_.reset();
        return Over(gone ? TransferOutcome::ServerGone : TransferOutcome::Failed);
    }

    Next Over(TransferOutcome outcome) {
        finished_ = true;
        outcome_ = outcome;
        if (outcome != TransferOutcome::Fetched) ui_.ShowError(kConnectFailMessage);
        return Next::Over;
    }

    // The body is whole and checked: it takes the file's place.
    Next Install() {
        target_.Close();
        if (beforeReplacing) beforeReplacing();
        // A file held by another program is waited for with the body kept beside it.
        retries_.Run([&] { partial_->Commit("Cannot create file"); });
        return Over(TransferOutcome::Fetched);
    }

    Next FinishPatch(const http::Transfers::Ended& ended) {
        switch (patch_->Ended(ended)) {
            case Patch::Result::Running:
                return Next::Running;
            case Patch::Result::Built:
                partial_ = patch_->TakePartial();
                patch_.reset();
                return Install();
            case Patch::Result::Whole:
            case Patch::Result::WholeAgain:
                patch_.reset();
                return Next::Again;
            case Patch::Result::Cut:
                return Cut(true, true);
        }
        return Next::Running;
    }

    std::string name_;
    UserInterface& ui_;
    http::Transfers& transfers_;
    HeldFileRetries retries_;
    platform::FilePath path_;
    platform::FilePath partialPath_;
    platform::OutputFile target_;
    std::optional<std::string> sha256_;
    std::optional<std::uint64_t> size_;
    bool resumable_;
    std::unique_ptr<platform::FileReplacement> partial_;
    std::optional<http::FileSink> fileSink_;
    std::optional<http::DigestSink> digest_;
    std::optional<http::SizeLimitSink> limited_;
    std::optional<EntryProgress> progress_;
    std::optional<http::CountingSink> counted_;
    http::BodySink* sink_ = nullptr;
    std::uint64_t rangeFrom_ = 0;
    // The bytes kept by this pass's last transfer and their digest, for the next to go on from.
    std::optional<KeptBody> carried_;
    int resumes_ = 0;
    bool heldUp_ = false;
    bool finished_ = false;
    TransferOutcome outcome_ = TransferOutcome::Failed;
    EntryAddresses addresses_;
    // Built from the installed copy (target_) while it is set; it goes before them.
    std::unique_ptr<Patch> patch_;
};

Downloads::Downloads(std::string host, std::string directory, UserInterface& ui, int connections,
                     http::TimeLimits limits, std::uint64_t indexMemory)
    : host_(std::move(host)),
      directory_(std::move(directory)),
      ui_(ui),
      capacity_(connections > 0 ? static_cast<std::size_t>(connections) * kPipelineDepth : 1),
      keptConnections_(connections > 0),
      contentPaths_(keptConnections_),
      resumePause_(limits.resumePauseMs),
      indexMemory_(indexMemory),
      transfers_(connections > 0, limits, static_cast<std::size_t>(std::max(connections, 1))) {}

Downloads::~Downloads() { AbandonAll(); }

std::size_t Downloads::Running() const {
    std::size_t running = 0;
    for (const auto& file : files_) running += file->Transfers();
    return running;
}

bool Downloads::Fetching(const std::string& name) const {
    return std::any_of(files_.begin(), files_.end(), [&](const auto& file) {
        return platform::SameFileName(file->Name(), name);
    });
}

void Downloads::Start(const std::string& name, const std::optional<std::string>& sha256,
                      std::optional<std::uint64_t> size, bool resume,
                      std::optional<EntryProgress> progress,
                      const std::optional<PatchFacts>& patch) {
    Begin(name, std::nullopt, sha256, size, resume, progress, patch);
}

void Downloads::StartFrom(const std::string& requestPath, const std::string& name,
                          const std::string& sha256, std::uint64_t size) {
    Begin(name, requestPath, sha256, size, false, std::nullopt, std::nullopt);
}

void Downloads::Begin(const std::string& name, const std::optional<std::string>& requestPath,
                      const std::optional<std::string>& sha256, std::optional<std::uint64_t> size,
                      bool resume, std::optional<EntryProgress> progress,
                      const std::optional<PatchFacts>& patch) {
    // A Close that came while nothing waited (a message box was open, say) is taken now.
    KeepResponsiveOrStop(ui_);
    if (!busy_) busy_.emplace(ui_);
    try {
        auto file = std::make_unique<File>(host_, directory_, name, requestPath, ui_, transfers_,
                                           indexMemory_, contentPaths_, sha256, size, resume,
                                           progress, patch);
        if (beforeReplacing_)
            file->beforeReplacing = [note = beforeReplacing_, name] { note(name); };
        // A file built from its installed copy starts its transfers in WaitForOne().
        if (!file->Patching()) file->Restart();
        files_.push_back(std::move(file));
    } catch (...) {
        if (files_.empty()) busy_.reset();
        throw;
    }
    // Opening the file may have waited for a program that held it.
    transfers_.RestartClocks();
}

void Downloads::FillPatches() {
    const std::size_t running = Running();
    for (const auto& file : files_) {
        const std::size_t others = running - file->Transfers();
        file->Fill(capacity_ > others ? capacity_ - others : 1);
    }
}

Downloads::Outcome Downloads::WaitForOne() {
    for (;;) {
        FillPatches();
        while (ended_.empty()) {
            for (http::Transfers::Ended& ended : transfers_.Step()) {
                ended_.push_back(std::move(ended));
            }
            if (ended_.empty()) KeepResponsiveOrStop(ui_);
        }
        const http::Transfers::Ended ended = std::move(ended_.front());
        ended_.pop_front();
        const auto found = std::find_if(files_.begin(), files_.end(), [&](const auto& candidate) {
            return candidate->Owns(ended.id);
        });
        // A transfer that ended beside another of its file's, which gave it up meanwhile.
        if (found == files_.end()) continue;
        File& file = **found;
        const File::Next next = file.Finish(ended);
        if (next != File::Next::Over) {
            // A cut transfer is tried again after a pause: a connection that dropped is often
            // back a moment later.
            if (next == File::Next::AfterPause) {
                WaitResponsively(ui_, Clock::now() + resumePause_, platform::SleepSlice);
            }
            if (next != File::Next::Running) file.Restart();
            // Reading or building a file may have taken a while.
            transfers_.RestartClocks();
            continue;
        }
        const Outcome done{file.Name(), file.Outcome()};
        files_.erase(found);
        if (done.outcome != TransferOutcome::Fetched) {
            for (const auto& other : files_) other->HeldUp();
        }
        if (files_.empty()) busy_.reset();
        // A box may have stayed open for minutes: that time does not count against the others.
        transfers_.RestartClocks();
        return done;
    }
}

void Downloads::AbandonAll() {
    for (const auto& file : files_) file->Abandon();
    ended_.clear();
    files_.clear();
    busy_.reset();
}

}  // namespace updater
