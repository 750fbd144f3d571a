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
    File(const std::string& directory, std::string name, std::string requestPath, UserInterface& ui,
         const std::optional<std::string>& sha256, std::optional<std::uint64_t> size, bool resume,
         std::optional<EntryProgress> progress)
        : name_(std::move(name)),
          requestPath_(std::move(requestPath)),
          ui_(ui),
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
        OpenBody();
    }

    // A body that can be continued is kept for the next run on every way out but the end of
    // Finish(); else the body's file goes.
    ~File() {
        if (partial_ && !finished_ && resumable_ && fileSink_->Size() > 0) partial_->Keep();
    }

    const std::string& Name() const { return name_; }
    const std::string& RequestPath() const { return requestPath_; }
    http::BodySink& Sink() { return *sink_; }
    // What the head of each reply tells the progress, when it is followed.
    std::function<void(const http::ReplyHead&)> HeadSeen() {
        if (!progress_) return {};
        return [this](const http::ReplyHead& head) { progress_->Announce(head); };
    }
    // How many bytes of the body are kept: the request asks for the rest.
    std::uint64_t RangeFrom() const { return rangeFrom_; }
    // The transfer ran on while a box stood open for another file.
    void HeldUp() { heldUp_ = true; }
    http::Transfers::Id id = 0;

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

    // Finishes the file after its transfer ended with `failure` (an http::TransferError) or
    // none. No value when a cut body is kept and is to be continued now, after kResumePause.
    std::optional<TransferOutcome> Finish(const std::exception_ptr& failure) {
        try {
            if (failure) std::rethrow_exception(failure);
            if (digest_) digest_->Check();
        } catch (const http::TransferError& error) {
            // A body cut on its way is kept to be continued, after a pause or on the next run;
            // only when the retries fail too is the server gone. Every other failed transfer, a
            // body that does not match its digest or is longer than its size among them, is
            // reported alike, and what was kept of its body goes. A body that cannot be written
            // is not a transfer failure: its FileError goes on to the caller, which tells the
            // player the file could not be written. A stop goes on too.
            const bool gone = IsServerGone(error);
            const bool keep = gone && resumable_ && fileSink_->Size() > 0;
            if (keep) {
                partial_->Keep();
                carried_ = KeptBody{fileSink_->Size(), digest_->TakeDigest()};
            } else {
                partial_->Discard();
            }
            // A web server drops a connection whose data is not taken for a while (nginx after
            // 60 s), so a transfer cut while a box stood open says nothing of the server: it is
            // tried once more, from the bytes kept or from the start.
            if (gone && heldUp_) {
                heldUp_ = false;
                return std::nullopt;
            }
            if (keep && resumes_++ < kResumeRetries) return std::nullopt;
            finished_ = true;
            ui_.ShowError(kConnectFailMessage);
            return gone ? TransferOutcome::ServerGone : TransferOutcome::Failed;
        }
        target_.Close();
        // A file held by another program is waited for with the body kept beside it.
        retries_.Run([&] { partial_->Commit("Cannot create file"); });
        finished_ = true;
        return TransferOutcome::Fetched;
    }

  private:
    std::string name_;
    std::string requestPath_;
    UserInterface& ui_;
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
};

Downloads::Downloads(std::string host, std::string directory, UserInterface& ui, int connections,
                     http::TimeLimits limits)
    : host_(std::move(host)),
      directory_(std::move(directory)),
      ui_(ui),
      capacity_(static_cast<std::size_t>(std::max(connections, 1))),
      transfers_(connections > 0, limits) {}

Downloads::~Downloads() { AbandonAll(); }

bool Downloads::Fetching(const std::string& name) const {
    return std::any_of(files_.begin(), files_.end(), [&](const auto& file) {
        return platform::SameFileName(file->Name(), name);
    });
}

void Downloads::Start(const std::string& name, const std::optional<std::string>& sha256,
                      std::optional<std::uint64_t> size, bool resume,
                      std::optional<EntryProgress> progress) {
    Begin([&] {
        return std::make_unique<File>(directory_, name, EntryRequestPath(name), ui_, sha256, size,
                                      resume, progress);
    });
}

void Downloads::StartFrom(const std::string& requestPath, const std::string& name,
                          const std::string& sha256, std::uint64_t size) {
    Begin([&] {
        return std::make_unique<File>(directory_, name, requestPath, ui_, sha256, size, false,
                                      std::nullopt);
    });
}

void Downloads::Begin(const std::function<std::unique_ptr<File>()>& open) {
    // A Close that came while nothing waited (a message box was open, say) is taken now.
    KeepResponsiveOrStop(ui_);
    if (!busy_) busy_.emplace(ui_);
    try {
        std::unique_ptr<File> file = open();
        StartTransfer(*file);
        files_.push_back(std::move(file));
    } catch (...) {
        if (files_.empty()) busy_.reset();
        throw;
    }
    // Opening the file may have waited for a program that held it.
    transfers_.RestartClocks();
}

void Downloads::StartTransfer(File& file) {
    file.id = transfers_.Start("http://" + host_ + file.RequestPath(), file.Sink(),
                               file.RangeFrom(), file.HeadSeen());
}

Downloads::Outcome Downloads::WaitForOne() {
    for (;;) {
        while (ended_.empty()) {
            for (http::Transfers::Ended& ended : transfers_.Step()) {
                ended_.push_back(std::move(ended));
            }
            if (ended_.empty()) KeepResponsiveOrStop(ui_);
        }
        const http::Transfers::Ended ended = std::move(ended_.front());
        ended_.pop_front();
        const auto found = std::find_if(files_.begin(), files_.end(), [&](const auto& candidate) {
            return candidate->id == ended.id;
        });
        File& file = **found;
        const std::optional<TransferOutcome> outcome = file.Finish(ended.failure);
        if (!outcome) {
            // A cut transfer is tried again after a pause: a connection that dropped is often
            // back a moment later.
            WaitResponsively(ui_, Clock::now() + kResumePause, platform::SleepSlice);
            file.OpenBody();
            StartTransfer(file);
            transfers_.RestartClocks();
            continue;
        }
        const Outcome done{file.Name(), *outcome};
        files_.erase(found);
        if (*outcome != TransferOutcome::Fetched) {
            for (const auto& other : files_) other->HeldUp();
        }
        if (files_.empty()) busy_.reset();
        // A box may have stayed open for minutes: that time does not count against the others.
        transfers_.RestartClocks();
        return done;
    }
}

void Downloads::AbandonAll() {
    for (const auto& file : files_) transfers_.Abandon(file->id);
    ended_.clear();
    files_.clear();
    busy_.reset();
}

}  // namespace updater
