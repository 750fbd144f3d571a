/*
 * Looks for a staged launcher newer than the running one, checks it and watches it come up.
 * HandOverToNewerLauncher walks the candidates and acts on the Start result, while
 * StartNewerLauncher deals with one path. The order there matters: the file is opened, then
 * checked, then started, and let go only once the process exists. The window search is polled
 * during the wait to tell a launcher that came up from one still loading.
 */
#include "app/win/hand_over.h"

#include <windows.h>

#include <optional>

#include "platform/files.h"
#include "platform/wait.h"
#include "platform/win/files.h"
#include "platform/win/handles.h"
#include "platform/win/signature.h"
#include "updater/limits.h"
#include "updater/signer.h"
#include "updater/staged_launchers.h"

namespace shell {
namespace {

using Start = updater::LauncherHandOver::Start;

// A search of the top-level windows for a visible one of a process.
struct WindowSearch {
    DWORD processId;
    bool found;
};

BOOL CALLBACK FindVisibleWindow(HWND window, LPARAM parameter) {
    auto& search = *reinterpret_cast<WindowSearch*>(parameter);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    search.found = owner == search.processId && IsWindowVisible(window);
    // FALSE ends EnumWindows. A match must stop the search at once, or the next window would set
    // `found` back to false.
    return !search.found;
}

// True when the process `processId` has a visible top-level window.
bool ShowsWindow(DWORD processId) {
    WindowSearch search{processId, false};
    EnumWindows(FindVisibleWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

}  // namespace

Start StartNewerLauncher(const std::string& path, const updater::ProgramVersion& version,
                         const std::string& trustedPublisher,
                         const std::function<void()>& between) {
    const platform::FilePath filePath = platform::CodePagePath(path);
    // Held open for reading, with only reading shared, until it has been started: the bytes
    // checked are the bytes started.
    platform::ScopedFile file = platform::OpenFileHandle(filePath, GENERIC_READ, FILE_SHARE_READ,
                                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (!file) return Start::Refused;
    try {
        // The size comes first so that a file known to be over the limit is not loaded. An unknown
        // size counts as 0 and leaves the answer to the read. Both go by path, yet meet the held
        // file, which cannot be written, renamed or deleted meanwhile.
        if (platform::FileSize(filePath).value_or(0) > updater::kLongestLauncher ||
            updater::ReadVersionResource(platform::ReadFile(filePath)) != version) {
            return Start::Refused;
        }
        const platform::Signer signer =
            platform::VerifiedSigner(platform::WidePath(filePath), platform::AsHandle(file.get()));
        if (!updater::SignerMatches(trustedPublisher, signer.commonName, signer.sha256Thumbprint)) {
            return Start::Refused;
        }
    } catch (const platform::SignatureError&) {
        return Start::Refused;
    } catch (const platform::FileError&) {
        return Start::Refused;
    }
    // CreateProcessW may write into the command line, so it gets a buffer of its own; the quotes
    // keep a path with spaces together as the first argument.
    std::wstring commandLine = L"\"" + platform::WidePath(filePath) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(platform::WidePath(filePath).c_str(), commandLine.data(), nullptr, nullptr,
                        FALSE, 0, nullptr, nullptr, &startup, &started)) {
        return Start::Failed;
    }
    const platform::ScopedProcess process(reinterpret_cast<std::intptr_t>(started.hProcess));
    CloseHandle(started.hThread);
    file.reset();
    // Whether it ended (true) or showed its window (false) first.
    const std::optional<bool> ended = platform::WaitInSlices(
        platform::WaitClock::now() + updater::kHandOverLimit,
        [&](int ms) -> std::optional<bool> {
            // The end is tested before the window, and the exit code is not read: a launcher that
            // exits early with code 0 still counts as ended.
            if (WaitForSingleObject(started.hProcess, static_cast<DWORD>(ms)) == WAIT_OBJECT_0) {
                return true;
            }
            if (ShowsWindow(started.dwProcessId)) return false;
            return std::nullopt;
        },
        between);
    if (!ended) TerminateProcess(started.hProcess, 1);
    return ended && !*ended ? Start::Running : Start::Failed;
}

bool HandOverToNewerLauncher(const Settings& settings, const std::string& dataDirectory) {
    const updater::StagedLaunchers staged(dataDirectory);
    for (const updater::ProgramVersion& version : staged.Above(settings.launcherVersion)) {
        // A `break` below leaves only the switch, so after a refusal or a failure the loop goes on
        // to the next version.
        switch (
            StartNewerLauncher(staged.Path(version), version, settings.trustedPublisher, [] {})) {
            case Start::Running:
                return true;
            case Start::Refused:
                staged.Remove(version);
                break;
            case Start::Failed:
                try {
                    staged.Refuse(version);
                } catch (const platform::FileError&) {
                    // Removed at least; without the record it may be fetched again later.
                }
                break;
        }
    }
    return false;
}

}  // namespace shell
