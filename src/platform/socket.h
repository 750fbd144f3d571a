// A TCP connection to a server, for the update downloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/scoped_handle.h"

namespace platform {

// A failed name look-up, connection attempt, send or receive.
class NetworkError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct SocketWait;

// One TCP connection, closed when the object goes.
class TcpConnection {
  public:
    // Starts connecting to `host` (a name or a numeric address, without port), without waiting:
    // a numeric address is tried at once; a name is first resolved on a thread of its own, so
    // that a slow resolver holds no caller, and ContinueConnect() answers false until its
    // addresses are back. A connection that goes meanwhile does not wait for the look-up, which
    // ends on its own. ContinueConnect() takes the attempt on, trying each address in turn, and
    // reports its failures, also those of an address that failed at once.
    TcpConnection(const std::string& host, std::uint16_t port);
    ~TcpConnection();
    TcpConnection(TcpConnection&&) noexcept;
    TcpConnection& operator=(TcpConnection&&) noexcept;

    // Waits at most `waitMs` (0: not at all) for the look-up and the connection attempt: true
    // once connected. NetworkError when the name cannot be resolved; an address that refuses is
    // left for the next one; NetworkError when none is left.
    bool ContinueConnect(int waitMs);

    // Sends what the system takes at once, without waiting: the number of bytes taken, 0 when
    // it takes none now.
    std::size_t SendNow(const char* data, std::size_t size);

    // Reads what has arrived, without waiting: the number of bytes read into `buffer` (at most
    // `size`), 0 when the server closed the connection in order, or no value when nothing has
    // arrived.
    std::optional<std::size_t> ReceiveNow(char* buffer, std::size_t size);

  private:
    friend void WaitForSockets(std::vector<SocketWait>& waits, int waitMs);
    struct Attempt;

    bool StartNextAddress();

    ScopedSocket socket_;
    // While connecting: the addresses still to try.
    std::unique_ptr<Attempt> attempt_;
};

// One socket of a wait over several: the connection, whether it waits to write (a connection
// attempt under way, a request not all sent) or to read, and, after the wait, whether it may go
// on (it can be read or written, or has failed).
struct SocketWait {
    const TcpConnection* connection = nullptr;
    bool forWriting = false;
    bool ready = false;
};

// Waits at most `waitMs` (from 0 to kLongestWait) until one of `waits` may go on, and marks
// every one that may; a connection whose look-up has ended may go on. With none to wait for, the
// time passes. Throws NetworkError when the wait itself fails.
void WaitForSockets(std::vector<SocketWait>& waits, int waitMs);

}  // namespace platform
