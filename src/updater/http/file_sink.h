// A body sink that writes straight into an open file.
#pragma once

#include <cstddef>

#include "platform/files.h"
#include "updater/http/body_sink.h"

namespace updater::http {

// Writes each block of the body into `file` as it arrives; a followed redirect empties the file
// again. The file stays owned by the caller, who decides whether to commit or discard it.
class FileSink final : public BodySink {
  public:
    explicit FileSink(platform::OutputFile& file) : file_(file) {}
    void Write(const char* data, std::size_t size) override { file_.Write(data, size); }
    void Reset() override { file_.Truncate(); }

  private:
    platform::OutputFile& file_;
};

}  // namespace updater::http
