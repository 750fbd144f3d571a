// Fuzzes the reader of the staged launchers' record with any bytes in its place (a damaged disk,
// another program's file). Properties: it never crashes; each list holds at most
// kMostRememberedLaunchers facts, one trial a version with at most kMostTrialEnds ends, every
// digest 64 lowercase hexadecimal digits; and the record written back reads as the same record,
// so that a rewrite never turns one fact into another.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "updater/limits.h"
#include "updater/state/staged_launchers.h"

namespace {

bool IsDigest(const std::string& text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const updater::LauncherRecord record = updater::ParseLauncherRecord(text);
    Check(record.trials.size() <= updater::kMostRememberedLaunchers &&
              record.givenUp.size() <= updater::kMostRememberedLaunchers &&
              record.refused.size() <= updater::kMostRememberedLaunchers,
          "each list holds at most kMostRememberedLaunchers facts");
    for (std::size_t i = 0; i < record.trials.size(); ++i) {
        const updater::LauncherRecord::Trial& trial = record.trials[i];
        Check(IsDigest(trial.sha256), "a trial's digest is 64 lowercase hexadecimal digits");
        Check(trial.ends >= 0 && trial.ends <= updater::kMostTrialEnds,
              "a trial has 0 to kMostTrialEnds ends");
        for (std::size_t j = 0; j < i; ++j) {
            Check(!(record.trials[j].version == trial.version), "one trial a version");
        }
    }
    for (const std::string& sha256 : record.givenUp) {
        Check(IsDigest(sha256), "a given-up digest is 64 lowercase hexadecimal digits");
    }
    for (const updater::LauncherRecord::Refusal& refusal : record.refused) {
        Check(IsDigest(refusal.sha256), "a refused digest is 64 lowercase hexadecimal digits");
    }
    const std::string written = updater::LauncherRecordText(record);
    Check(updater::LauncherRecordText(updater::ParseLauncherRecord(written)) == written,
          "the record written back reads as the same record");
    return 0;
}
