// The errors of a download: refused address, network failure, time limit, bad reply or a status
// that is not success.
#pragma once

#include <stdexcept>
#include <string>

namespace updater::http {

class TransferError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A transfer that failed because the server could not be reached or let the connection go
// before its reply was complete: a name that does not resolve, a connection refused, reset or
// not made within its time limit, no byte for the stall limit, a connection closed before the
// end of the head or of a body whose end the reply gives. The server did not answer this
// request, so it is not likely to answer the next one either. A reply the server did send, a
// failure status or a body that fails a check, is a TransferError of its own.
class ServerGone : public TransferError {
  public:
    using TransferError::TransferError;
};

// A piece of a file (Transfers::StartPiece) answered with a reply that is not that piece: a 416,
// a 206 of other bytes or of more than one range. Its body is not read; the file decides what
// to ask for instead.
class UnusableRange : public TransferError {
  public:
    using TransferError::TransferError;
};

// A transfer that failed because the server answered with a status that is neither success nor
// a redirect to follow: which status.
class StatusFailure : public TransferError {
  public:
    StatusFailure(const std::string& what, int status) : TransferError(what), status_(status) {}
    int Status() const { return status_; }

  private:
    int status_;
};

}  // namespace updater::http
