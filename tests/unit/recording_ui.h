// A user interface that records what the update shows, for tests of the portable update code.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "updater/user_interface.h"

class RecordingUi final : public updater::UserInterface, public updater::MainApplication {
  public:
    void SetBusy(bool busy) override { events.push_back(busy ? "busy" : "default cursor"); }
    void ShowError(const std::string& text) override {
        events.push_back("box " + text);
        statesAtBoxes.push_back(progress.empty() ? updater::ProgressState::None
                                                 : progress.back().first);
        if (whileBoxIsOpen) whileBoxIsOpen();
    }
    void KeepResponsive() override { ++responsiveCalls; }
    bool StopRequested() override { return stopWhen && stopWhen(*this); }
    void ShowProgress(updater::ProgressState state, std::uint32_t parts) override {
        progress.emplace_back(state, parts);
    }
    bool WaitForEnd(int) override { return ++endWaits > unendedWaits; }
    bool StartVerified(const std::string& path, const std::string& arguments) override {
        events.push_back("start " + path + " with " + arguments);
        return signatureHolds;
    }

    std::vector<std::string> Boxes() const {
        std::vector<std::string> boxes;
        for (const std::string& event : events) {
            if (event.rfind("box ", 0) == 0) boxes.push_back(event.substr(4));
        }
        return boxes;
    }
    long Count(const std::string& event) const {
        return std::count(events.begin(), events.end(), event);
    }

    std::vector<std::string> events;
    // Every progress report, in order, apart from the events.
    std::vector<std::pair<updater::ProgressState, std::uint32_t>> progress;
    // The progress state shown while each box was open.
    std::vector<updater::ProgressState> statesAtBoxes;
    int responsiveCalls = 0;
    bool signatureHolds = true;
    // When set, runs while each box is open (a player who takes a while to answer, say).
    std::function<void()> whileBoxIsOpen;
    // When set, a stop is requested once it holds.
    std::function<bool(const RecordingUi&)> stopWhen;
    // How many waits for the main application that was asked to close find it still running,
    // and how many there were.
    int unendedWaits = 0;
    int endWaits = 0;
};
