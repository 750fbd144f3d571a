// How far the update has come: the bytes fetched against the bytes to fetch, reported to the
// user interface as a fraction that never goes back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "updater/http/reply_parser.h"
#include "updater/user_interface.h"

namespace updater {

// Stands between the update and its user interface, which it hands every call on to, and keeps
// the account of the walk's transfers. The bytes to fetch are the sizes the manifest gives for
// the stale entries; an entry without one counts with its reply's Content-Length once that has
// come, and until then as large as the entries whose sizes are known are on average (when none
// is known yet, every entry weighs alike). An entry whose transfer is over, fetched or failed,
// counts whole: the walk has passed it. The fraction shown is the largest reached so far, so a
// Content-Length larger than guessed, or a redirect that starts a body over, never moves it
// back; it reaches the whole when the walk ends.
//
// Its state: None until the walk begins, Normal while it runs, Error while a failure box is open
// and until the walk goes on (so it stays after the box of a pass that is abandoned), and Paused
// from a stop on, which no later report undoes.
class UpdateProgress final : public UserInterface {
  public:
    explicit UpdateProgress(UserInterface& ui) : ui_(ui) {}
    UpdateProgress(const UpdateProgress&) = delete;
    UpdateProgress& operator=(const UpdateProgress&) = delete;

    void SetBusy(bool busy) override { ui_.SetBusy(busy); }
    void ShowError(const std::string& text) override;
    void KeepResponsive() override { ui_.KeepResponsive(); }
    bool StopRequested() override { return ui_.StopRequested(); }
    void ShowProgress(ProgressState state, std::uint32_t parts) override;

    // The walk begins: the entries it will fetch are planned from here on, nothing fetched yet.
    void Begin();
    // Plans the stale entry at position `entry` of the walk, with its size from the manifest
    // when it gives one.
    void Plan(std::size_t entry, std::optional<std::uint64_t> size);
    // The head of a reply for the entry: the Content-Length of a 2xx reply but a partial one
    // (206) is its size when the manifest gave none.
    void Announce(std::size_t entry, const http::ReplyHead& head);
    // The entry's transfer moves `bytes` in all, in place of the size planned: a file built from
    // its installed copy fetches its chunk index and the pieces that changed only.
    void Expect(std::size_t entry, std::uint64_t bytes);
    // `count` bytes of the entry's body (of what it moves, after Expect) have been fetched so far
    // (0 again after a redirect).
    void Received(std::size_t entry, std::uint64_t count);
    // The entry's transfer is over, whatever became of it.
    void Ended(std::size_t entry);
    // The walk has ended: the whole is shown.
    void Finish();
    // The pass stopped on the player's request: the paused state shows from now on.
    void Stop();

  private:
    struct Entry {
        // From the manifest, or else the reply's Content-Length.
        std::optional<std::uint64_t> size;
        bool sizeFromManifest = false;
        std::uint64_t received = 0;
        bool ended = false;
    };

    // Reports the fraction and the state of the walk when either has changed.
    void Report();
    // Parts of the whole that the entries' account comes to now.
    std::uint32_t Reached() const;
    void Show(ProgressState state, std::uint32_t parts);

    UserInterface& ui_;
    // Stale entries by their position in the walk; an entry the walk fetches without having
    // planned it counts with no size.
    std::map<std::size_t, Entry> entries_;
    bool walking_ = false;
    bool stopped_ = false;
    ProgressState state_ = ProgressState::None;
    std::uint32_t parts_ = 0;
};

// One entry's share of the progress, as its download reports it.
class EntryProgress {
  public:
    EntryProgress(UpdateProgress& progress, std::size_t entry)
        : progress_(progress), entry_(entry) {}

    void Announce(const http::ReplyHead& head) { progress_.Announce(entry_, head); }
    void Expect(std::uint64_t bytes) { progress_.Expect(entry_, bytes); }
    void Received(std::uint64_t count) { progress_.Received(entry_, count); }

  private:
    UpdateProgress& progress_;
    std::size_t entry_;
};

}  // namespace updater
