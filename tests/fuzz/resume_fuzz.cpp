// Fuzzes the reading of a Content-Range and the judgement of the reply to a request for the rest
// of a cut body. The input is lines: the number of bytes kept (decimal), the reply's status,
// then each Content-Range value of the reply. Properties: a Content-Range accepted has its first
// byte not after its last and its last before the complete length, and written out again in its
// plain form it reads the same; a reply is continued only when it is a 206 with exactly one
// Content-Range that starts at the bytes kept and reaches the end, and then one byte more kept
// makes it unusable; a 200 (any 2xx but 206) is always whole, a 416 always unusable, and every
// other status is left to the ordinary reading of replies. The same reply to a request for a
// piece (from the bytes kept to the last byte its first Content-Range names) fits exactly when it
// is a 206 with that one range, and no longer once the piece asked for is one byte longer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "updater/http/resume.h"

namespace {

using namespace updater::http;

std::string Text(const ContentRange& range) {
    return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
           (range.complete ? std::to_string(*range.complete) : "*");
}

void CheckRange(const std::string& value) {
    const std::optional<ContentRange> range = ParseContentRange(value);
    if (!range) return;
    Check(range->first <= range->last, "the first byte is not after the last");
    Check(!range->complete || range->last < *range->complete, "the last byte is inside the file");
    const std::optional<ContentRange> again = ParseContentRange(Text(*range));
    Check(again && again->first == range->first && again->last == range->last &&
              again->complete == range->complete,
          "a range written out again reads the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> lines(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            lines.emplace_back();
        } else {
            lines.back() += static_cast<char>(data[i]);
        }
    }
    if (lines.size() < 2) return 0;
    std::uint64_t from = 0;
    for (const char c : lines[0].substr(0, 19))
        from = from * 10 + static_cast<unsigned char>(c - '0') % 10;
    ReplyHead head;
    head.status = 0;
    for (const char c : lines[1].substr(0, 3))
        head.status = head.status * 10 + static_cast<unsigned char>(c - '0') % 10;
    std::vector<std::string> values(lines.begin() + 2, lines.end());
    for (const std::string& value : values) {
        CheckRange(value);
        head.headers.emplace_back("Content-Range", value);
    }

    const ResumedReply judged = JudgeResumedReply(from, head);
    const bool success = head.status / 100 == 2;
    if (head.status == 416) Check(judged == ResumedReply::Unusable, "a 416 is unusable");
    if (success && head.status != 206)
        Check(judged == ResumedReply::Whole, "a 2xx but 206 is whole");
    if (!success && head.status != 416)
        Check(judged == ResumedReply::Other, "other statuses as usual");
    if (judged == ResumedReply::Continues) {
        Check(head.status == 206 && values.size() == 1, "continued: a 206 with one Content-Range");
        const std::optional<ContentRange> range = ParseContentRange(values.front());
        Check(range && range->first == from, "continued from the bytes kept");
        Check(!range->complete || range->last + 1 == *range->complete, "continued to the end");
        Check(JudgeResumedReply(from + 1, head) == ResumedReply::Unusable,
              "one byte more kept, and the same reply does not fit");
    }
    if (!values.empty()) {
        if (const std::optional<ContentRange> range = ParseContentRange(values.front())) {
            const bool exact = head.status == 206 && values.size() == 1 && range->first == from;
            Check((JudgeResumedReply(from, head, range->last, range->complete) ==
                   ResumedReply::Continues) == exact,
                  "a piece fits exactly when it is a 206 with that one range");
            if (exact) {
                Check(JudgeResumedReply(from, head, range->last + 1, range->complete) ==
                          ResumedReply::Unusable,
                      "a piece one byte longer does not fit");
            }
        }
    }
    return 0;
}
