// One file fetched alone, for the tests of what Downloads does with each file: a Downloads of
// that one file, with a new connection for every request, stepped until it ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "updater/fetch/download.h"

inline updater::TransferOutcome DownloadFile(
    const std::string& host, const std::string& directory, const std::string& name,
    updater::UserInterface& ui, updater::http::TimeLimits limits = {},
    const std::optional<std::string>& sha256 = std::nullopt,
    std::optional<std::uint64_t> size = std::nullopt, bool resume = false,
    updater::EntryProgress* progress = nullptr) {
    updater::Downloads downloads(host, directory, ui, 0, limits);
    downloads.Start(name, sha256, size, resume,
                    progress ? std::optional<updater::EntryProgress>(*progress) : std::nullopt);
    return downloads.WaitForOne().outcome;
}
