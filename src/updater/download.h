// Fetching one file of the main application from the update server into the data directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/digest.h"
#include "platform/files.h"
#include "updater/http/client.h"
#include "updater/progress.h"
#include "updater/user_interface.h"

namespace updater {

// The program's message for a failed transfer, whatever its cause.
inline constexpr const char* kConnectFailMessage = "Message_Connect_Fail";

// How a transfer ended.
enum class TransferOutcome {
    // The file is in place.
    Fetched,
    // Shown with "Message_Connect_Fail"; the earlier copy stays.
    Failed,
    // Failed as above because the server could not be reached or let the connection go before
    // its reply was complete (http::ServerGone): the next request would fare no better.
    ServerGone,
};

// A cut transfer of an entry with a digest is tried again this many times in the same pass, each
// after this pause, for the rest of its body: a connection that dropped is often back a moment
// later. Only when the retries fail too is the server gone.
inline constexpr int kResumeRetries = 2;
inline constexpr std::chrono::seconds kResumePause(1);

// The part of a body kept beside its file (file + kPartialSuffix) by a transfer that was cut:
// how many bytes, and their digest, which the rest of the body continues.
struct KeptBody {
    std::uint64_t bytes = 0;
    platform::Sha256 digest;
};

// The body kept at `partial`. Nothing kept when there is no such file, or when it cannot be
// read: the body then starts from zero. Keeps the window responsive between the blocks read, and
// throws UpdateStopped on a stop.
KeptBody ReadKeptBody(const platform::FilePath& partial, UserInterface& ui);

// Fetches "http://" + host + EntryRequestPath(name) into directory + name, with the busy
// cursor shown meanwhile. The file is opened first with no sharing (created when missing). The
// body goes to a temporary file beside it that replaces the file only when the whole transfer
// succeeded, so a failure keeps the earlier copy. A failed transfer is reported with
// "Message_Connect_Fail" and returns TransferOutcome::Failed or ServerGone; a local file that
// cannot be opened or written (a full disk, say) throws platform::FileError and shows nothing; a
// file held by another program is tried again for a few seconds first. The window is kept
// responsive while the transfer waits; a stop requested meanwhile abandons the transfer at once and
// throws UpdateStopped, keeping the earlier copy. With `sha256` (64 lowercase hexadecimal digits),
// a body whose SHA-256 differs is a failed transfer; with `size`, so is a body longer than that
// many bytes, from its first byte beyond them on.
//
// With `resume` and `sha256`, a body cut on its way (http::ServerGone after some of it was
// written) is not removed: it stays at file + kPartialSuffix, and the transfer is tried again
// up to twice, after a short pause, asking only for the rest (http::Options::rangeFrom); a stop
// keeps it too. A body found there when the download begins, left by an earlier run, is
// continued the same way. The digest over the whole body decides: a mismatch, and every other
// failed transfer, removes it. Without `resume` no Range is ever asked for, and a failed
// transfer always removes what it wrote. With `progress`, the reply's length and the bytes
// written go to it as they come.
TransferOutcome DownloadFile(const std::string& host, const std::string& directory,
                             const std::string& name, UserInterface& ui, http::Options options = {},
                             const std::optional<std::string>& sha256 = std::nullopt,
                             std::optional<std::uint64_t> size = std::nullopt, bool resume = false,
                             EntryProgress* progress = nullptr);

}  // namespace updater
