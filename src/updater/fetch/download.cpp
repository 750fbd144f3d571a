#include "updater/fetch/download.h"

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
#include "updater/contract/server_layout.h"
#include "updater/fetch/file_plan.h"
#include "updater/fetch/local_bytes.h"
#include "updater/http/counting_sink.h"
#include "updater/http/digest_sink.h"
#include "updater/http/file_sink.h"
#include "updater/http/size_limit_sink.h"
#include "updater/limits.h"

namespace updater {
namespace {

using Clock = platform::WaitClock;
using std::chrono::milliseconds;

// When the steps of one file are tried again while another program holds the file: after short
// growing pauses, until a limit counted from the first time a step found it held.
class HeldFile {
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

// Runs `step` until it goes through, waiting as `held` says while another program holds the
// file, the window kept drawn and a stop taken; any other failure, and one that lasts past the
// limit, goes on to the caller as it is.
template <typename Step>
decltype(auto) RunHeld(HeldFile& held, UserInterface& ui, Step step) {
    held.NewStep();
    for (;;) {
        try {
            return step();
        } catch (const platform::FileError& failure) {
            if (!held.TryAgain(failure)) throw;
        }
        WaitResponsively(ui, held.NextTry(), platform::SleepSlice);
    }
}

bool IsServerGone(const http::TransferError& failure) {
    return dynamic_cast<const http::ServerGone*>(&failure) != nullptr;
}

// The part of a body kept beside its file (file + kPartialSuffix) by a transfer that was cut:
// how many bytes, and their digest, which the rest of the body continues.
struct KeptBody {
    std::uint64_t bytes = 0;
    platform::Sha256 digest;
};

}  // namespace

// One file being fetched: the file held open, the body's file beside it, and the sinks that
// check the body on its way there.
class Downloads::File {
  public:
    // With `requestPath`, the file is asked for there alone; else at the entry's paths.
    File(const std::string& host, const std::string& directory, std::string name,
         const std::optional<std::string>& requestPath, UserInterface& ui,
         http::Transfers& transfers, IndexMemory& indexMemory, bool contentPaths,
         const std::optional<std::string>& sha256, std::optional<std::uint64_t> size, bool resume,
         std::optional<EntryProgress> progress, const std::optional<PatchFacts>& facts)
        : name_(std::move(name)),
          ui_(ui),
          transfers_(transfers),
          local_(ui),
          path_(platform::CodePagePath(directory + name_)),
          partialPath_(platform::CodePagePath(path_.Text() + kPartialSuffix)),
          target_(RunHeld(
              held_, ui_,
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
        if (partial_ && !finished_ && resumable_ && fileSink_ && fileSink_->Size() > 0) {
            partial_->Keep();
        }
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
    // While it waits (the pause before a resume, a held file before its replacement): until when.
    std::optional<Clock::time_point> WaitsUntil() const { return waitsUntil_; }
    void WaitUntil(Clock::time_point until) { waitsUntil_ = until; }
    // Its wait is over: its transfer starts again, or the file is replaced at last.
    Next GoOn() {
        waitsUntil_.reset();
        if (installing_) return Replace();
        Restart();
        return Next::Running;
    }
    // Whether a transfer of it runs now, or a patch copies from the installed copy.
    bool Moving() const {
        return !waitsUntil_ && (!patch_ || patch_->Running() > 0 || patch_->Working());
    }
    // Whether a patch has local work now: copies from the installed copy, bytes for its digest.
    bool Working() const { return !waitsUntil_ && patch_ && patch_->Working(); }
    // A patch does the next block of its local work while its pieces travel.
    Next WorkNext() { return FromPatch(patch_->WorkNext()); }
    http::Transfers::Id id = 0;
    // Called just before the whole body takes the file's place (Downloads::BeforeReplacing).
    std::function<void()> beforeReplacing;

    // (Re)opens the body's file, continuing the bytes kept there when the body resumes: those of
    // a transfer of this pass as it left them, else those an earlier run left, read back.
    void OpenBody() {
        std::optional<KeptBody> carried = std::move(carried_);
        carried_.reset();
        const bool continues =
            carried || (resumable_ && platform::KindOf(partialPath_) == platform::FileKind::File);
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
        partial_ = RunHeld(held_, ui_, [&] {
            return std::make_unique<platform::FileReplacement>(
                path_, partialPath_,
                continues ? platform::OutputFile::Mode::Append
                          : platform::OutputFile::Mode::Truncate);
        });
        KeptBody kept = carried ? std::move(*carried) : continues ? ReadKept() : KeptBody();
        // The plan asks the server for the rest of the body after the bytes it keeps; kept
        // bytes that leave no rest to ask for are dropped, and the body starts from zero.
        const std::uint64_t ask = PlanBody(size_, kept.bytes).back().offset;
        if (ask < kept.bytes) {
            partial_->File().Truncate();
            kept = KeptBody();
        }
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
        rangeFrom_ = ask;
    }

    // Finishes the file after one of its transfers ended, with a failure (an
    // http::TransferError) or none.
    Next Finish(const http::Transfers::Ended& ended) {
        if (patch_ && patch_->Owns(ended.id)) return FromPatch(patch_->Ended(ended));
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
    // The body kept in the partial file just opened, left by an earlier run: its bytes and their
    // digest. Nothing kept when it cannot be read: the body then starts from zero.
    KeptBody ReadKept() {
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
        installing_ = true;
        held_.NewStep();
        return Replace();
    }

    // A file held by another program is waited for with the body kept beside it, while the
    // other transfers run on.
    Next Replace() {
        try {
            partial_->Commit("Cannot create file");
        } catch (const platform::FileError& failure) {
            if (!held_.TryAgain(failure)) throw;
            waitsUntil_ = held_.NextTry();
            return Next::Held;
        }
        return Over(TransferOutcome::Fetched);
    }

    Next FromPatch(Patch::Result result) {
        switch (result) {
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
    HeldFile held_;
    LocalBytes local_;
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
    std::optional<Clock::time_point> waitsUntil_;
    // The body is whole and checked, and waits to take the file's place.
    bool installing_ = false;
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

std::optional<Downloads::Outcome> Downloads::Follow(std::list<std::unique_ptr<File>>::iterator at,
                                                    Next next) {
    File& file = **at;
    switch (next) {
        case Next::Running:
        case Next::Held:
            return std::nullopt;
        case Next::AfterPause:
            // A cut transfer is tried again after a pause: a connection that dropped is often
            // back a moment later.
            file.WaitUntil(Clock::now() + resumePause_);
            return std::nullopt;
        case Next::Again:
            file.Restart();
            // Reading a kept body may have taken a while.
            transfers_.RestartClocks();
            return std::nullopt;
        case Next::Over:
            break;
    }
    const Outcome done{file.Name(), file.Outcome()};
    files_.erase(at);
    if (done.outcome != TransferOutcome::Fetched) {
        for (const auto& other : files_) other->HeldUp();
    }
    if (files_.empty()) busy_.reset();
    // A box may have stayed open for minutes: that time does not count against the others.
    transfers_.RestartClocks();
    return done;
}

Downloads::Outcome Downloads::WaitForOne() {
    for (;;) {
        // The files whose wait is over go on.
        std::optional<Clock::time_point> nextWaitEnds;
        for (auto at = files_.begin(); at != files_.end();) {
            const auto current = at++;
            const std::optional<Clock::time_point> until = (*current)->WaitsUntil();
            if (!until) continue;
            if (Clock::now() < *until) {
                nextWaitEnds = std::min(nextWaitEnds.value_or(*until), *until);
                continue;
            }
            const Next next = (*current)->GoOn();
            transfers_.RestartClocks();
            if (std::optional<Outcome> done = Follow(current, next)) return *done;
        }
        FillPatches();
        if (ended_.empty()) {
            const bool moving = std::any_of(files_.begin(), files_.end(),
                                            [](const auto& file) { return file->Moving(); });
            if (!moving && nextWaitEnds) {
                WaitResponsively(ui_, *nextWaitEnds, platform::SleepSlice);
                continue;
            }
            // Local work (copies, the digest) goes on between the steps: the network is then only
            // looked at, not waited on.
            const bool working = std::any_of(files_.begin(), files_.end(),
                                             [](const auto& file) { return file->Working(); });
            for (http::Transfers::Ended& ended :
                 transfers_.Step(working ? milliseconds(0) : platform::kLongestWait)) {
                ended_.push_back(std::move(ended));
            }
            if (ended_.empty()) KeepResponsiveOrStop(ui_);
            for (auto at = files_.begin(); at != files_.end();) {
                const auto current = at++;
                if (!(*current)->Working()) continue;
                const Next next = (*current)->WorkNext();
                // The time spent copying does not count against the transfers' limits.
                transfers_.RestartClocks();
                if (std::optional<Outcome> done = Follow(current, next)) return *done;
            }
            continue;
        }
        const http::Transfers::Ended ended = std::move(ended_.front());
        ended_.pop_front();
        const auto found = std::find_if(files_.begin(), files_.end(), [&](const auto& candidate) {
            return candidate->Owns(ended.id);
        });
        // A transfer that ended beside another of its file's, which gave it up meanwhile.
        if (found == files_.end()) continue;
        if (std::optional<Outcome> done = Follow(found, (*found)->Finish(ended))) return *done;
    }
}

void Downloads::AbandonAll() {
    for (const auto& file : files_) file->Abandon();
    ended_.clear();
    files_.clear();
    busy_.reset();
}

}  // namespace updater
