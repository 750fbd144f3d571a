// SHA-256 from the system's own implementation (BCrypt on Windows, OpenSSL's libcrypto on
// Linux), fed in pieces as the bytes come, so that a body is digested while it streams and is
// never read a second time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform {

// The system could not compute a digest.
class DigestError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Sha256 {
  public:
    using Digest = std::array<std::uint8_t, 32>;

    // Starts an empty digest. Throws DigestError.
    Sha256();
    ~Sha256();
    // A digest moved from may only be given a new one or destroyed.
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    // Adds `size` bytes. Throws DigestError.
    void Update(const void* data, std::size_t size);
    // The digest of every byte added so far. Call it once: the object is spent afterwards.
    // Throws DigestError.
    Digest Finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform
