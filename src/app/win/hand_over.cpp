#include "app/win/hand_over.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/digest.h"
#include "platform/files.h"
#include "platform/wait.h"
#include "platform/win/files.h"
#include "platform/win/handles.h"
#include "platform/win/signature.h"
#include "updater/contract/server_layout.h"
#include "updater/contract/signer.h"
#include "updater/limits.h"
#include "updater/state/staged_launchers.h"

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

// The launcher's file read through the handle held open for its checks, a piece at a time.
class HeldFile final : public updater::ImageBytes {
  public:
    HeldFile(HANDLE file, const platform::FilePath& path) : file_(file), path_(path) {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(file_, &size)) throw platform::LastFileError("Cannot read file", path_);
        size_ = static_cast<std::uint64_t>(size.QuadPart);
    }

    std::uint64_t Size() const override { return size_; }

    void ReadAt(std::uint64_t offset, unsigned char* out, std::size_t size) const override {
        while (size > 0) {
            OVERLAPPED at{};
            at.Offset = static_cast<DWORD>(offset);
            at.OffsetHigh = static_cast<DWORD>(offset >> 32);
            DWORD got = 0;
            if (!ReadFile(file_, out, static_cast<DWORD>(size), &got, &at) || got == 0) {
                throw platform::LastFileError("Cannot read file", path_);
            }
            out += got;
            offset += got;
            size -= got;
        }
    }

    // The SHA-256 digest of the whole file, as ContentDigestOf spells it.
    std::string Digest() const {
        platform::Sha256 digest;
        std::vector<unsigned char> piece(64 * 1024);
        for (std::uint64_t offset = 0; offset < size_;) {
            const std::size_t size =
                static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size_ - offset));
            ReadAt(offset, piece.data(), size);
            digest.Update(piece.data(), size);
            offset += size;
        }
        return *updater::ContentDigestOf(updater::ContentDigestVersion(digest.Finish()));
    }

  private:
    HANDLE file_;
    const platform::FilePath& path_;
    std::uint64_t size_ = 0;
};

// The hand-over at the start of a run: no window of this launcher's to keep responsive.
class HandOverAtStart final : public updater::LauncherHandOver {
  public:
    explicit HandOverAtStart(const std::string& trustedPublisher)
        : trustedPublisher_(trustedPublisher) {}

    Start StartNewer(const std::string& path, const updater::ProgramVersion& version,
                     const std::string& sha256) override {
        return StartNewerLauncher(path, version, sha256, trustedPublisher_, [] {});
    }

  private:
    const std::string& trustedPublisher_;
};

}  // namespace

Start StartNewerLauncher(const std::string& path, const updater::ProgramVersion& version,
                         const std::string& sha256, const std::string& trustedPublisher,
                         const std::function<void()>& between) {
    const platform::FilePath filePath = platform::CodePagePath(path);
    // Held open for reading, with only reading shared, until it has been started: the bytes
    // checked are the bytes started. Every check reads through this handle.
    platform::ScopedFile file = platform::OpenFileHandle(filePath, GENERIC_READ, FILE_SHARE_READ,
                                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (!file) return Start::Refused;
    try {
        const HeldFile held(platform::AsHandle(file.get()), filePath);
        // The digest first: the release's signature covers it, so the version resource is then
        // read from the publisher's bytes.
        if (held.Size() > updater::kLongestLauncher || held.Digest() != sha256 ||
            updater::ReadVersionResource(held) != version) {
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
    } catch (const platform::DigestError&) {
        return Start::Refused;
    }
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
    HandOverAtStart handOver(settings.trustedPublisher);
    return updater::HandOverToStagedLauncher(dataDirectory, settings.launcherVersion, handOver);
}

}  // namespace shell
