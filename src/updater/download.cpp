#include "updater/download.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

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

// The kept part of a body is read back in blocks of this size.
constexpr std::size_t kKeptBlockSize = 1024 * 1024;

}  // namespace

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

TransferOutcome DownloadFile(const std::string& host, const std::string& directory,
                             const std::string& name, UserInterface& ui, http::Options options,
                             const std::optional<std::string>& sha256,
                             std::optional<std::uint64_t> size, bool resume,
                             EntryProgress* progress) {
    // A Close that came while nothing waited (a message box was open, say) is taken now.
    KeepResponsiveOrStop(ui);
    const BusyCursor busy(ui);
    const platform::FilePath path = platform::CodePagePath(directory + name);
    const platform::FilePath partialPath = platform::CodePagePath(path.Text() + kPartialSuffix);
    HeldFileRetries retries(ui);
    platform::OutputFile target = retries.Run(
        [&] { return platform::OutputFile(path, platform::OutputFile::Mode::HoldPlace); });
    // Only a body that a digest will judge whole is ever continued: bytes kept from another
    // version of the file are then found out.
    const bool resumable = resume && sha256;
    for (int attempt = 0;; ++attempt) {
        KeptBody kept = resumable ? ReadKeptBody(partialPath, ui) : KeptBody();
        // Kept bytes that reach the size leave no rest to ask for: the body starts from zero.
        if (size && kept.bytes >= *size) kept = KeptBody();
        // The body, written beside the file under the name file + kPartialSuffix. It takes the
        // file's place only once the whole transfer succeeded; on every other way out, a failed
        // transfer or a local file that cannot be written, it is removed and the earlier copy
        // stays, unless it is kept to be continued.
        platform::FileReplacement partial = retries.Run([&] {
            return platform::FileReplacement(path, partialPath,
                                             kept.bytes > 0 ? platform::OutputFile::Mode::Append
                                                            : platform::OutputFile::Mode::Truncate);
        });
        http::FileSink file(partial.File(), kept.bytes);
        // The digest is computed, and the size held to, only where the manifest gives them; a
        // body beyond its size is refused before it reaches the digest or the file. Both count
        // the bytes kept.
        std::optional<http::DigestSink> digest;
        if (sha256) digest.emplace(file, *sha256, std::move(kept.digest));
        http::BodySink& checked = digest ? static_cast<http::BodySink&>(*digest) : file;
        std::optional<http::SizeLimitSink> limited;
        if (size) limited.emplace(checked, *size, kept.bytes);
        http::BodySink& sink = limited ? static_cast<http::BodySink&>(*limited) : checked;
        // The progress counts what the file holds, the bytes kept included, and learns the body's
        // length from its reply.
        std::optional<http::CountingSink> counted;
        if (progress) {
            counted.emplace(
                sink, [progress](std::uint64_t count) { progress->Received(count); }, kept.bytes);
            options.replyHead = [progress, next = options.replyHead](const http::ReplyHead& head) {
                if (next) next(head);
                progress->Announce(head);
            };
        }
        // A stop abandons the transfer from here, within one wait of the connection.
        options.idle = [&ui] { KeepResponsiveOrStop(ui); };
        options.rangeFrom = kept.bytes;
        try {
            http::Get("http://" + host + EntryRequestPath(name),
                      counted ? static_cast<http::BodySink&>(*counted) : sink, options);
            if (digest) digest->Check();
        } catch (const http::ServerGone&) {
            // A body cut on its way is kept to be continued, after a pause or on the next run;
            // only when the retries fail too is the server gone.
            const bool keep = resumable && file.Size() > 0;
            if (keep) {
                partial.Keep();
            } else {
                partial.Discard();
            }
            if (keep && attempt < kResumeRetries) {
                WaitResponsively(ui, Clock::now() + kResumePause, platform::SleepSlice);
                continue;
            }
            ui.ShowError(kConnectFailMessage);
            return TransferOutcome::ServerGone;
        } catch (const http::TransferError&) {
            // Every other failed transfer, a body that does not match its digest or is longer
            // than its size among them, is reported alike, and what was kept of its body goes.
            // A body that cannot be written is not a transfer failure: its FileError goes on to
            // the caller, which tells the player the file could not be written.
            partial.Discard();
            ui.ShowError(kConnectFailMessage);
            return TransferOutcome::Failed;
        } catch (const UpdateStopped&) {
            // A stop leaves a body that could be continued for the next run.
            if (resumable && file.Size() > 0) partial.Keep();
            throw;
        }
        target.Close();
        // A file held by another program is waited for with the body kept beside it.
        retries.Run([&] { partial.Commit("Cannot create file"); });
        return TransferOutcome::Fetched;
    }
}

}  // namespace updater
