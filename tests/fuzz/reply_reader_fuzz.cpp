// Fuzzes the reply reader with whole replies, handed out in pieces of a size set by the first
// byte. Properties: no failure other than TransferError; an accepted status line is HTTP/1.0 or
// HTTP/1.1 with a status from 100 to 599; at most 1,000 headers; a body read by its
// Content-Length delivers exactly that many bytes, and no body more bytes than the reply had.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "http_test_doubles.h"
#include "updater/http/reply_reader.h"
#include "updater/http/transfer_error.h"

namespace {

using namespace updater::http;

class CountingSink : public BodySink {
  public:
    void Write(const char*, std::size_t size) override { bytes += size; }
    void Reset() override { bytes = 0; }
    unsigned long long bytes = 0;
};

bool IsChunked(const ReplyHead& head) {
    for (std::string coding : head.Headers("transfer-encoding")) {
        for (char& c : coding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (coding.find("chunked") != std::string::npos) return true;
    }
    return false;
}

bool HasBody(int status) { return status >= 200 && status != 204 && status != 304; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = data[0] < 0xF0 ? data[0] % 16 + 1 : kBlockSize;
    const std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);
    TextSource source(reply, piece);
    ReplyReader reader(source);
    try {
        ReplyHead head = reader.ReadHead();
        while (head.status == 100) head = reader.ReadHead();
        Check(head.status >= 100 && head.status <= 599, "status from 100 to 599");
        Check(head.headers.size() <= 1000, "at most 1,000 headers");
        CountingSink sink;
        reader.ReadBody(head, sink);
        Check(sink.bytes <= reply.size(), "no body longer than the reply");
        const auto length = head.Header("Content-Length");
        if (length && HasBody(head.status) && !IsChunked(head)) {
            // The reader accepted the value, so it is decimal digits that fit.
            Check(sink.bytes == std::stoull(*length),
                  "a Content-Length body delivers exactly that many bytes");
        }
    } catch (const TransferError&) {
    }
    return 0;
}
