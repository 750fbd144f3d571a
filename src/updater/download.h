// Fetching one file of the main application from the update server into the data directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
// many bytes, from its first byte beyond them on. With `progress`, the reply's length and the
// bytes written go to it as they come.
TransferOutcome DownloadFile(const std::string& host, const std::string& directory,
                             const std::string& name, UserInterface& ui, http::Options options = {},
                             const std::optional<std::string>& sha256 = std::nullopt,
                             std::optional<std::uint64_t> size = std::nullopt,
                             EntryProgress* progress = nullptr);

}  // namespace updater
