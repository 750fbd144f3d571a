#include "updater/download.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "platform/files.h"
#include "text/ascii.h"
#include "updater/http/digest_sink.h"
#include "updater/http/file_sink.h"
#include "updater/http/size_limit_sink.h"
#include "updater/server_layout.h"

namespace updater {
namespace {

using Clock = platform::WaitClock;
using std::chrono::milliseconds;

// Another program may hold a file for a moment: a game that is still ending, a virus scanner, a
// backup. Opening and replacing a file are tried again while that is why they fail, for at most
// this long in all per file, after pauses that double from the first to the longest.
constexpr auto kHeldFileLimit = std::chrono::seconds(5);
constexpr milliseconds kFirstPause(50);
constexpr milliseconds kLongestPause(1000);

// Runs the steps of one file again while another program holds the file, with short growing
// pauses that keep the window drawn and take a stop; any other failure, and one that lasts past
// the limit, goes on to the caller as it is.
class HeldFileRetries {
  public:
    explicit HeldFileRetries(UserInterface& ui) : ui_(ui) {}

    template <typename Step>
    decltype(auto) Run(Step step) {
        for (milliseconds pause = kFirstPause;; pause = std::min(pause * 2, kLongestPause)) {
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

bool IsServerGone(const http::TransferError& failure) {
    return dynamic_cast<const http::ServerGone*>(&failure) != nullptr;
}

}  // namespace

// One file being fetched: the file held open, the body's file beside it, and the sinks that
// check the body on its way there.
class Downloads::File {
  public:
    File(const std::string& directory, std::string name, UserInterface& ui,
         const std::optional<std::string>& sha256, std::optional<std::uint64_t> size)
        : name_(std::move(name)),
          retries_(ui),
          path_(platform::CodePagePath(directory + name_)),
          target_(retries_.Run(
              [&] { return platform::OutputFile(path_, platform::OutputFile::Mode::HoldPlace); })),
          // The body, written beside the file under the name file + kPartialSuffix. It takes the
          // file's place only once the whole transfer succeeded; on every other way out, a
          // failed transfer or a local file that cannot be written, it is removed and the
          // earlier copy stays.
          partial_(retries_.Run([&] {
              return std::make_unique<platform::FileReplacement>(
                  path_, platform::CodePagePath(path_.Text() + kPartialSuffix),
                  platform::OutputFile::Mode::Truncate);
          })),
          file_(partial_->File()) {
        // The digest is computed, and the size held to, only where the manifest gives them; a
        // body beyond its size is refused before it reaches the digest or the file.
        if (sha256) digest_.emplace(file_, *sha256);
        http::BodySink& checked = digest_ ? static_cast<http::BodySink&>(*digest_) : file_;
        if (size) limited_.emplace(checked, *size);
        sink_ = limited_ ? static_cast<http::BodySink*>(&*limited_) : &checked;
    }

    const std::string& Name() const { return name_; }
    http::BodySink& Sink() { return *sink_; }
    http::Transfers::Id id = 0;

    // Finishes the file after its transfer ended with `failure` (an http::TransferError) or
    // none.
    TransferOutcome Finish(const std::exception_ptr& failure, UserInterface& ui) {
        try {
            if (failure) std::rethrow_exception(failure);
            if (digest_) digest_->Check();
        } catch (const http::TransferError& error) {
            // Every failed transfer, a body that does not match its digest or is longer than its
            // size among them, is reported alike; the caller learns whether the server was gone.
            // A body that cannot be written is not a transfer failure: its FileError goes on to
            // the caller, which tells the player the file could not be written. A stop goes on
            // too.
            partial_->Discard();
            ui.ShowError(kConnectFailMessage);
            return IsServerGone(error) ? TransferOutcome::ServerGone : TransferOutcome::Failed;
        }
        target_.Close();
        // A file held by another program is waited for with the body kept beside it.
        retries_.Run([&] { partial_->Commit("Cannot create file"); });
        return TransferOutcome::Fetched;
    }

  private:
    std::string name_;
    HeldFileRetries retries_;
    platform::FilePath path_;
    platform::OutputFile target_;
    std::unique_ptr<platform::FileReplacement> partial_;
    http::FileSink file_;
    std::optional<http::DigestSink> digest_;
    std::optional<http::SizeLimitSink> limited_;
    http::BodySink* sink_ = nullptr;
};

Downloads::Downloads(std::string host, std::string directory, UserInterface& ui, int connections,
                     http::Options options)
    : host_(std::move(host)),
      directory_(std::move(directory)),
      ui_(ui),
      capacity_(static_cast<std::size_t>(std::max(connections, 1))),
      transfers_(connections > 0, options.connectTimeoutMs, options.stallTimeoutMs) {}

Downloads::~Downloads() { AbandonAll(); }

bool Downloads::Fetching(const std::string& name) const {
    return std::any_of(files_.begin(), files_.end(), [&](const auto& file) {
        return ascii::Lower(file->Name()) == ascii::Lower(name);
    });
}

void Downloads::Start(const std::string& name, const std::optional<std::string>& sha256,
                      std::optional<std::uint64_t> size) {
    // A Close that came while nothing waited (a message box was open, say) is taken now.
    KeepResponsiveOrStop(ui_);
    if (!busy_) busy_.emplace(ui_);
    try {
        auto file = std::make_unique<File>(directory_, name, ui_, sha256, size);
        file->id = transfers_.Start("http://" + host_ + EntryRequestPath(name), file->Sink());
        files_.push_back(std::move(file));
    } catch (...) {
        if (files_.empty()) busy_.reset();
        throw;
    }
    // Opening the file may have waited for a program that held it.
    transfers_.RestartClocks();
}

Downloads::Outcome Downloads::WaitForOne() {
    while (ended_.empty()) {
        for (http::Transfers::Ended& ended : transfers_.Step()) ended_.push_back(std::move(ended));
        if (ended_.empty()) KeepResponsiveOrStop(ui_);
    }
    const http::Transfers::Ended ended = std::move(ended_.front());
    ended_.pop_front();
    const auto file = std::find_if(files_.begin(), files_.end(), [&](const auto& candidate) {
        return candidate->id == ended.id;
    });
    const Outcome outcome{(*file)->Name(), (*file)->Finish(ended.failure, ui_)};
    files_.erase(file);
    if (files_.empty()) busy_.reset();
    // A box may have stayed open for minutes: that time does not count against the others.
    transfers_.RestartClocks();
    return outcome;
}

void Downloads::AbandonAll() {
    for (const auto& file : files_) transfers_.Abandon(file->id);
    ended_.clear();
    files_.clear();
    busy_.reset();
}

TransferOutcome DownloadFile(const std::string& host, const std::string& directory,
                             const std::string& name, UserInterface& ui, http::Options options,
                             const std::optional<std::string>& sha256,
                             std::optional<std::uint64_t> size) {
    Downloads downloads(host, directory, ui, 0, options);
    downloads.Start(name, sha256, size);
    return downloads.WaitForOne().outcome;
}

}  // namespace updater
