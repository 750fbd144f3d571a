#include "updater/fetch/download.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "platform/files.h"
#include "platform/wait.h"

namespace updater {
namespace {

using Clock = platform::WaitClock;
using std::chrono::milliseconds;

}  // namespace

Downloads::Downloads(std::string host, std::string directory, UserInterface& ui, int connections,
                     http::TimeLimits limits, std::uint64_t indexMemory)
    : host_(std::move(host)),
      directory_(std::move(directory)),
      ui_(ui),
      capacity_(connections > 0 ? static_cast<std::size_t>(connections) * kPipelineDepth : 1),
      keptConnections_(connections > 0),
      contentPaths_(keptConnections_),
      resumePause_(limits.resumePauseMs),
      indexMemory_(indexMemory),
      transfers_(connections > 0, limits, static_cast<std::size_t>(std::max(connections, 1))) {}

Downloads::~Downloads() { AbandonAll(); }

std::size_t Downloads::Running() const {
    std::size_t running = 0;
    for (const auto& file : files_) running += file->Transfers();
    return running;
}

bool Downloads::Fetching(const std::string& name) const {
    return std::any_of(files_.begin(), files_.end(), [&](const auto& file) {
        return platform::SameFileName(file->Name(), name);
    });
}

void Downloads::Start(const std::string& name, const std::optional<std::string>& sha256,
                      std::optional<std::uint64_t> size, bool resume,
                      std::optional<EntryProgress> progress,
                      const std::optional<PatchFacts>& patch) {
    Begin(FetchRequest{name, std::nullopt, sha256, size, resume, progress, patch});
}

void Downloads::StartFrom(const std::string& requestPath, const std::string& name,
                          const std::string& sha256, std::uint64_t size) {
    Begin(FetchRequest{name, requestPath, sha256, size, false, std::nullopt, std::nullopt});
}

void Downloads::Begin(FetchRequest request) {
    // A Close that came while nothing waited (a message box was open, say) is taken now.
    KeepResponsiveOrStop(ui_);
    if (!busy_) busy_.emplace(ui_);
    try {
        const std::string name = request.name;
        auto file =
            std::make_unique<FileFetch>(host_, directory_, std::move(request), contentPaths_, ui_,
                                        transfers_, indexMemory_, resumePause_);
        if (beforeReplacing_) {
            file->beforeReplacing = [note = beforeReplacing_, name] { note(name); };
        }
        file->Begin();
        files_.push_back(std::move(file));
    } catch (...) {
        if (files_.empty()) busy_.reset();
        throw;
    }
    // Reading a kept body may have taken a while.
    transfers_.RestartClocks();
}

void Downloads::FillFiles() {
    const std::size_t running = Running();
    for (const auto& file : files_) {
        const std::size_t others = running - file->Transfers();
        file->Fill(capacity_ > others ? capacity_ - others : 1);
    }
}

std::optional<Downloads::Outcome> Downloads::Finished(Files::iterator at) {
    if ((*at)->CurrentPhase() != FileFetch::Phase::Done) return std::nullopt;
    const Outcome done{(*at)->Name(), (*at)->Outcome()};
    files_.erase(at);
    if (done.outcome != TransferOutcome::Fetched) {
        for (const auto& other : files_) other->HeldUp();
    }
    if (files_.empty()) busy_.reset();
    // A box may have stayed open for minutes: that time does not count against the others.
    transfers_.RestartClocks();
    return done;
}

Downloads::Outcome Downloads::WaitForOne() {
    for (;;) {
        // The files whose wait is over go on: a held file opened again, a cut one resumed, a
        // checked one put in place.
        std::optional<Clock::time_point> nextWaitEnds;
        for (auto at = files_.begin(); at != files_.end();) {
            const auto current = at++;
            const std::optional<Clock::time_point> until = (*current)->WaitsUntil();
            if (!until) continue;
            if (Clock::now() < *until) {
                nextWaitEnds = std::min(nextWaitEnds.value_or(*until), *until);
                continue;
            }
            (*current)->GoOn();
            transfers_.RestartClocks();
            if (std::optional<Outcome> done = Finished(current)) return *done;
        }
        FillFiles();
        if (ended_.empty()) {
            const bool moving = std::any_of(files_.begin(), files_.end(),
                                            [](const auto& file) { return file->Moving(); });
            if (!moving && nextWaitEnds) {
                WaitResponsively(ui_, *nextWaitEnds, platform::SleepSlice);
                continue;
            }
            // Local work (copies, a digest) goes on between the steps: the network is then only
            // looked at, not waited on.
            const bool working = std::any_of(files_.begin(), files_.end(),
                                             [](const auto& file) { return file->Working(); });
            for (http::Transfers::Ended& ended :
                 transfers_.Step(working ? milliseconds(0) : platform::kLongestWait)) {
                ended_.push_back(std::move(ended));
            }
            if (ended_.empty()) KeepResponsiveOrStop(ui_);
            for (auto at = files_.begin(); at != files_.end();) {
                const auto current = at++;
                if (!(*current)->Working()) continue;
                (*current)->WorkNext();
                if (std::optional<Outcome> done = Finished(current)) return *done;
            }
            continue;
        }
        const http::Transfers::Ended ended = std::move(ended_.front());
        ended_.pop_front();
        const auto found = std::find_if(files_.begin(), files_.end(), [&](const auto& candidate) {
            return candidate->Owns(ended.id);
        });
        // A transfer that ended beside another of its file's, which gave it up meanwhile.
        if (found == files_.end()) continue;
        (*found)->Ended(ended);
        if (std::optional<Outcome> done = Finished(found)) return *done;
    }
}

void Downloads::AbandonAll() {
    ended_.clear();
    files_.clear();
    busy_.reset();
}

}  // namespace updater
