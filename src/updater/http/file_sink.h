// A body sink that writes straight into an open file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/files.h"
#include "updater/http/body_sink.h"

namespace updater::http {

// Writes each block of the body into `file` as it arrives; a followed redirect empties the file
// again. The file stays owned by the caller, who decides whether to commit or discard it.
class FileSink final : public BodySink {
  public:
    // `kept`: how many bytes the file holds already, kept from a transfer that was cut.
    explicit FileSink(platform::OutputFile& file, std::uint64_t kept = 0)
        : file_(file), size_(kept) {}
    // Each block goes at its place after the bytes before it, wherever the file was read meanwhile.
    void Write(const char* data, std::size_t size) override {
        file_.WriteAt(size_, data, size);
        size_ += size;
    }
    void Reset() override {
        file_.Truncate();
        size_ = 0;
    }
    // How many bytes the file holds.
    std::uint64_t Size() const { return size_; }

  private:
    platform::OutputFile& file_;
    std::uint64_t size_;
};

}  // namespace updater::http
