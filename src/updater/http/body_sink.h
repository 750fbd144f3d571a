// Where a download's body goes.
#pragma once

#include <cstddef>

namespace updater::http {

class BodySink {
  public:
    virtual ~BodySink() = default;
    // Appends the next `size` bytes of the body.
    virtual void Write(const char* data, std::size_t size) = 0;
    // Empties the destination again: a redirect is followed and the body starts over.
    virtual void Reset() = 0;
};

}  // namespace updater::http
