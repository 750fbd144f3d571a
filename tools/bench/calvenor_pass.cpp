// calvenor_pass HOST RUNS [CONNECTIONS]
// Runs the launcher's update pass RUNS times against the update server HOST, in the launcher's
// own data directory (%AppData%\Calvenor\), with a user interface that shows nothing and starts
// nothing, with TRANSFER_CONNECTIONS set to CONNECTIONS (0 to 8, by default 0). Prints the time of
// each pass in milliseconds on one line, then "least N". A pass that shows a message (a failed
// transfer, a file that cannot be written) makes it exit with 1: the benchmark measures passes
// that work.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "updater/pass/update_pass.h"

namespace {

class QuietUi final : public updater::UserInterface, public updater::MainApplication {
  public:
    void SetBusy(bool) override {}
    void ShowError(const std::string& text) override { messages.push_back(text); }
    void KeepResponsive() override {}
    bool StopRequested() override { return false; }
    void ShowProgress(updater::ProgressState, std::uint32_t) override {}
    bool WaitForEnd(int) override { return true; }
    bool StartVerified(const std::string&, const std::string&) override { return true; }

    std::vector<std::string> messages;
};

}  // namespace

int main(int argc, char** argv) {
    const int connections = argc == 4 ? std::stoi(argv[3]) : 0;
    if (argc < 3 || argc > 4 || std::stoi(argv[2]) < 1 || connections < 0 || connections > 8) {
        std::cerr << "usage: calvenor_pass HOST RUNS [CONNECTIONS]\n";
        return 2;
    }
    const std::string host = argv[1];
    std::vector<double> times;
    for (int run = std::stoi(argv[2]); run > 0; --run) {
        QuietUi ui;
        const auto began = std::chrono::steady_clock::now();
        const bool completed = updater::RunUpdatePass({host, "lanternly", {}, connections, {}, {}},
                                                      ui, ui) == updater::PassOutcome::Completed;
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - began;
        if (!completed || !ui.messages.empty()) {
            std::cerr << "calvenor_pass: the pass did not complete quietly";
            for (const std::string& message : ui.messages) std::cerr << " [" << message << "]";
            std::cerr << "\n";
            return 1;
        }
        times.push_back(took.count());
        std::cout << took.count() << " ";
    }
    std::cout << "least " << *std::min_element(times.begin(), times.end()) << "\n";
    return 0;
}
