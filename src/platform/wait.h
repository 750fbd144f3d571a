// Waiting in slices. The program's one thread also draws its window and takes the player's
// Close, so no wait of the program holds it for long: every wait, for a connection, for data,
// for another program to end or for a pause to pass, is cut into slices of at most kLongestWait,
// and the caller's own step runs between them (in the launcher: repaint the window and take a
// stop, updater::KeepResponsiveOrStop).
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace platform {

using WaitClock = std::chrono::steady_clock;

// The longest single wait: whoever waits gets control back at least this often.
inline constexpr std::chrono::milliseconds kLongestWait(50);

// Waits until `deadline` for what `waitSlice` waits for. `waitSlice(ms)` waits at most `ms`
// milliseconds (from 1 to kLongestWait) and answers a value that is true once the wait is over
// (a bool, an optional); `between()` runs after every slice that did not end it, and may throw
// to abandon the wait. Returns the answer that ended the wait, or an empty (false) answer once
// the deadline has passed.
template <typename WaitSlice, typename Between>
auto WaitInSlices(WaitClock::time_point deadline, WaitSlice waitSlice, Between between)
    -> decltype(waitSlice(0)) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - WaitClock::now());
        if (left.count() <= 0) return {};
        if (auto answer = waitSlice(static_cast<int>(std::min(left, kLongestWait).count()))) {
            return answer;
        }
        between();
    }
}

// A slice of a pause that waits for nothing but the time to pass.
inline bool SleepSlice(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return false;
}

}  // namespace platform
