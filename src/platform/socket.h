// A TCP connection to a server, for the update downloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/scoped_handle.h"

namespace platform {

// A failed name look-up, connection attempt, send or receive.
class NetworkError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One open TCP connection, closed when the object goes.
class TcpConnection {
  public:
    // Resolves `host` (a name or a numeric address, without port) and connects to `port`,
    // trying each address the look-up returns in turn. Gives up with NetworkError when no address
    // accepts within `timeoutMs` in total. While connecting, waits in slices of at most
    // kLongestWait (platform/wait.h) and calls `idle` (when set) between them. The look-up itself
    // is one blocking call.
    TcpConnection(const std::string& host, std::uint16_t port, int timeoutMs,
                  const std::function<void()>& idle);

    // Sends all `size` bytes.
    void Send(const char* data, std::size_t size);

    // Waits at most `waitMs` for data. Returns the number of bytes read into `buffer` (at most
    // `size`), 0 when the server closed the connection in order, or no value when nothing
    // arrived within the wait.
    std::optional<std::size_t> Receive(char* buffer, std::size_t size, int waitMs);

  private:
    ScopedSocket socket_;
};

}  // namespace platform
