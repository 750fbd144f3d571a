// Where a download's body goes.
#pragma once

#include <cstddef>
#include <string>

namespace updater::http {

class BodySink {
  public:
    virtual ~BodySink() = default;
    // Appends the next `size` bytes of the body.
    virtual void Write(const char* data, std::size_t size) = 0;
    // Empties the destination again: a redirect is followed and the body starts over.
    virtual void Reset() = 0;
};

// Keeps the body in memory, for small downloads such as the manifest.
class StringSink : public BodySink {
  public:
    void Write(const char* data, std::size_t size) override { text_.append(data, size); }
    void Reset() override { text_.clear(); }
    const std::string& Text() const { return text_; }

  private:
    std::string text_;
};

}  // namespace updater::http
