// The one error of a download: refused address, network failure, time limit, bad reply or a
// status that is not success.
#pragma once

#include <stdexcept>

namespace updater::http {

class TransferError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace updater::http
