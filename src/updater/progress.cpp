#include "updater/progress.h"

#include <algorithm>

#include "updater/contract/signed_manifest.h"

namespace updater {

void UpdateProgress::ShowError(const std::string& text) {
    // The state changes before the box is asked for, so that it already shows while the box is
    // open; the fraction stays as it was.
    Show(ProgressState::Error, parts_);
    ui_.ShowError(text);
}

void UpdateProgress::Stop() {
    stopped_ = true;
    Show(ProgressState::Paused, parts_);
}

void UpdateProgress::ShowProgress(ProgressState state, std::uint32_t parts) {
    ui_.ShowProgress(state, parts);
}

void UpdateProgress::Begin() {
    walking_ = true;
    Report();
}

void UpdateProgress::Plan(std::size_t entry, std::optional<std::uint64_t> size) {
    entries_[entry] = Entry{size, size.has_value()};
}

void UpdateProgress::Announce(std::size_t entry, const http::ReplyHead& head) {
    // A partial reply's length is only that of the rest of a body that was cut.
    if (head.status < 200 || head.status >= 300 || head.status == 206) return;
    Entry& account = entries_[entry];
    if (account.sizeFromManifest) return;
    const std::optional<std::string> length = head.Header("Content-Length");
    // A later reply whose length is missing or unreadable clears the one an earlier reply gave,
    // and the entry's size is guessed again.
    account.size = length ? ParseWholeNumber(*length) : std::nullopt;
    Report();
}

void UpdateProgress::Expect(std::size_t entry, std::uint64_t bytes) {
    Entry& account = entries_[entry];
    account.size = bytes;
    account.sizeFromManifest = true;
    Report();
}

void UpdateProgress::Received(std::size_t entry, std::uint64_t count) {
    entries_[entry].received = count;
    Report();
}

void UpdateProgress::Ended(std::size_t entry) {
    // An entry that was neither planned nor fetched is no part of the account.
    const auto found = entries_.find(entry);
    if (found == entries_.end()) return;
    found->second.ended = true;
    Report();
}

void UpdateProgress::Finish() {
    Show(stopped_ ? ProgressState::Paused : ProgressState::Normal, kProgressWhole);
}

void UpdateProgress::Report() {
    if (!walking_) return;
    Show(stopped_ ? ProgressState::Paused : ProgressState::Normal, std::max(parts_, Reached()));
}

std::uint32_t UpdateProgress::Reached() const {
    // An entry over without a size came to what it received.
    double knownBytes = 0;
    std::size_t known = 0;
    std::size_t ended = 0;
    for (const auto& [position, entry] : entries_) {
        if (entry.ended) ++ended;
        if (entry.size || entry.ended) {
            knownBytes += static_cast<double>(entry.size.value_or(entry.received));
            ++known;
        }
    }
    if (knownBytes <= 0) {
        // No byte to fetch is known yet: the entries over, against all of them.
        if (entries_.empty()) return 0;
        // Multiplied before the division, which would otherwise give 0 until the last entry: 1 of
        // 4 over gives a quarter of kProgressWhole.
        return static_cast<std::uint32_t>(ended * kProgressWhole / entries_.size());
    }
    const double guess = knownBytes / static_cast<double>(known);
    double whole = 0;
    double done = 0;
    for (const auto& [position, entry] : entries_) {
        const double received = static_cast<double>(entry.received);
        // With sizes 100 (ended) and 300 (60 received) known and a third entry untouched, the
        // guess is 200, so 160 of 600 is done. Had the third already received 250, it would count
        // as 250 large.
        const double size = entry.size    ? static_cast<double>(*entry.size)
                            : entry.ended ? received
                                          : std::max(guess, received);
        whole += size;
        done += entry.ended ? size : std::min(received, size);
    }
    if (whole <= 0) return 0;
    return std::min(kProgressWhole, static_cast<std::uint32_t>(done / whole * kProgressWhole));
}

void UpdateProgress::Show(ProgressState state, std::uint32_t parts) {
    if (state == state_ && parts == parts_) return;
    state_ = state;
    parts_ = parts;
    ui_.ShowProgress(state, parts);
}

}  // namespace updater
