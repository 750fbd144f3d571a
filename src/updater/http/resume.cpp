#include "updater/http/resume.h"

#include <string_view>
#include <vector>

#include "text/decimal.h"
#include "updater/http/text.h"

namespace updater::http {
namespace {

// A whole number of 1 to 18 decimal digits.
std::optional<std::uint64_t> ParseNumber(std::string_view text) {
    if (text.size() > 18) return std::nullopt;
    return decimal::ReadNumber(text);
}

}  // namespace

std::optional<ContentRange> ParseContentRange(const std::string& value) {
    if (!StartsWithNoCase(value, "bytes ")) return std::nullopt;
    const std::string_view rest = std::string_view(value).substr(6);
    const std::size_t dash = rest.find('-');
    const std::size_t slash = rest.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> first = ParseNumber(rest.substr(0, dash));
    const std::optional<std::uint64_t> last = ParseNumber(rest.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *first > *last) return std::nullopt;
    ContentRange range{*first, *last, std::nullopt};
    const std::string_view complete = rest.substr(slash + 1);
    if (complete != "*") {
        range.complete = ParseNumber(complete);
        if (!range.complete || *range.complete <= *last) return std::nullopt;
    }
    return range;
}

ResumedReply JudgeResumedReply(std::uint64_t from, const ReplyHead& head,
                               std::optional<std::uint64_t> last,
                               std::optional<std::uint64_t> complete) {
    if (head.status == 416) return ResumedReply::Unusable;
    if (head.status / 100 != 2) return ResumedReply::Other;
    if (head.status != 206) return ResumedReply::Whole;
    const std::vector<std::string> values = head.Headers("Content-Range");
    if (values.size() != 1) return ResumedReply::Unusable;
    const std::optional<ContentRange> range = ParseContentRange(values.front());
    if (!range || range->first != from) return ResumedReply::Unusable;
    // A piece must be exactly the one asked for, of a file of the expected length; the rest of a
    // body must run to its end, as one that ends short of a known end would leave a hole.
    const bool fits = last ? range->last == *last &&
                                 (!complete || !range->complete || *range->complete == *complete)
                           : !range->complete || range->last + 1 == *range->complete;
    return fits ? ResumedReply::Continues : ResumedReply::Unusable;
}

}  // namespace updater::http
