/*
 * Blocks the caller while it steps a private set of transfers holding one download.
 */
#include "updater/http/client.h"

#include <exception>
#include <vector>

#include "updater/http/transfers.h"

namespace updater::http {

void Get(const std::string& address, BodySink& sink, const Options& options) {
    Transfers transfers(false, options.limits);
    transfers.Start(address, sink, 0, options.replyHead);
    for (;;) {
        const std::vector<Transfers::Ended> ended = transfers.Step();
        // Only one transfer was started, so the first entry is its outcome; an empty list means
        // stepping again.
        if (!ended.empty()) {
            if (ended.front().failure) std::rethrow_exception(ended.front().failure);
            return;
        }
    }
}

}  // namespace updater::http
