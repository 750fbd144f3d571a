#include "updater/download.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/files.h"
#include "updater/http/counting_sink.h"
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

TransferOutcome DownloadFile(const std::string& host, const std::string& directory,
                             const std::string& name, UserInterface& ui, http::Options options,
                             const std::optional<std::string>& sha256,
                             std::optional<std::uint64_t> size, EntryProgress* progress) {
    // A Close that came while nothing waited (a message box was open, say) is taken now.
    KeepResponsiveOrStop(ui);
    const BusyCursor busy(ui);
    const platform::FilePath path = platform::CodePagePath(directory + name);
    HeldFileRetries retries(ui);
    platform::OutputFile target = retries.Run(
        [&] { return platform::OutputFile(path, platform::OutputFile::Mode::HoldPlace); });
    // The body, written beside the file under the name file + kPartialSuffix. It takes the file's
    // place only once the whole transfer succeeded; on every other way out, a failed transfer or
    // a local file that cannot be written, it is removed and the earlier copy stays.
    platform::FileReplacement partial = retries.Run([&] {
        return platform::FileReplacement(path, platform::CodePagePath(path.Text() + kPartialSuffix),
                                         platform::OutputFile::Mode::Truncate);
    });
    try {
        http::FileSink file(partial.File());
        // The digest is computed, and the size held to, only where the manifest gives them; a
        // body beyond its size is refused before it reaches the digest or the file.
        std::optional<http::DigestSink> digest;
        if (sha256) digest.emplace(file, *sha256);
        http::BodySink& checked = digest ? static_cast<http::BodySink&>(*digest) : file;
        std::optional<http::SizeLimitSink> limited;
        if (size) limited.emplace(checked, *size);
        http::BodySink& sink = limited ? static_cast<http::BodySink&>(*limited) : checked;
        // The progress counts what was written, and learns the body's length from its reply.
        std::optional<http::CountingSink> counted;
        if (progress) {
            counted.emplace(sink, [progress](std::uint64_t count) { progress->Received(count); });
            options.replyHead = [progress, next = options.replyHead](const http::ReplyHead& head) {
                if (next) next(head);
                progress->Announce(head);
            };
        }
        // A stop abandons the transfer from here, within one wait of the connection.
        options.idle = [&ui] { KeepResponsiveOrStop(ui); };
        http::Get("http://" + host + EntryRequestPath(name),
                  counted ? static_cast<http::BodySink&>(*counted) : sink, options);
        if (digest) digest->Check();
    } catch (const http::TransferError& failure) {
        // Every failed transfer, a body that does not match its digest or is longer than its size
        // among them, is reported alike; the caller learns whether the server was gone. A body
        // that cannot be written is not a transfer failure: its FileError goes on to the caller,
        // which tells the player the file could not be written. A stop goes on too.
        partial.Discard();
        ui.ShowError(kConnectFailMessage);
        return IsServerGone(failure) ? TransferOutcome::ServerGone : TransferOutcome::Failed;
    }
    target.Close();
    // A file held by another program is waited for with the body kept beside it.
    retries.Run([&] { partial.Commit("Cannot create file"); });
    return TransferOutcome::Fetched;
}

}  // namespace updater
