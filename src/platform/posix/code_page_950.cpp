#include "platform/code_page_950.h"

#include <iconv.h>
#include <locale.h>
#include <wctype.h>

#include <cerrno>
#include <stdexcept>

namespace platform {
namespace {

// glibc's "CP950" is its Big5 table, which agrees with Windows' code page 950 on every
// character Windows converts both ways, apart from four box-drawing characters that both read
// from either of two codes (glibc writes the first, Windows the second), and the user-defined
// (private-use) range, most of which it leaves out.
constexpr const char* kCodePage950 = "CP950";

class Converter {
  public:
    Converter(const char* to, const char* from) : handle_(iconv_open(to, from)) {
        if (handle_ == reinterpret_cast<iconv_t>(-1)) {
            throw std::runtime_error(std::string("iconv cannot convert from ") + from + " to " +
                                     to);
        }
    }
    ~Converter() { iconv_close(handle_); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // The whole text converted, or none at the first byte sequence it cannot convert.
    std::optional<std::string> Convert(const std::string& text) {
        std::string result;
        char* in = const_cast<char*>(text.data());
        std::size_t inLeft = text.size();
        char buffer[1024];
        for (;;) {
            char* out = buffer;
            std::size_t outLeft = sizeof(buffer);
            const std::size_t done =
                iconv(handle_, inLeft > 0 ? &in : nullptr, &inLeft, &out, &outLeft);
            result.append(buffer, out);
            if (done != static_cast<std::size_t>(-1)) {
                if (inLeft == 0) break;
                continue;
            }
            if (errno != E2BIG) return std::nullopt;
        }
        return result;
    }

  private:
    iconv_t handle_;
};

std::u32string ToUtf32(const std::string& text) {
    const std::string bytes = Converter("UTF-32LE", "UTF-8").Convert(text).value_or("");
    std::u32string wide(bytes.size() / 4, U'\0');
    for (std::size_t i = 0; i < wide.size(); ++i) {
        for (int b = 3; b >= 0; --b) {
            wide[i] = (wide[i] << 8) | static_cast<unsigned char>(bytes[i * 4 + b]);
        }
    }
    return wide;
}

std::string FromUtf32(const std::u32string& wide) {
    std::string bytes;
    for (const char32_t c : wide) {
        for (int b = 0; b < 4; ++b) bytes += static_cast<char>((c >> (8 * b)) & 0xFF);
    }
    return Converter("UTF-8", "UTF-32LE").Convert(bytes).value_or("");
}

}  // namespace

bool SystemCodePageIs950() { return true; }

std::optional<std::string> Utf8ToCodePage950(const std::string& text) {
    std::optional<std::string> converted = Converter(kCodePage950, "UTF-8").Convert(text);
    if (!converted || Converter("UTF-8", kCodePage950).Convert(*converted) != text) {
        return std::nullopt;
    }
    return converted;
}

std::string CodePage950ToUtf8(const std::string& text) {
    Converter converter("UTF-8", kCodePage950);
    std::string result;
    for (std::size_t i = 0; i < text.size();) {
        // A double-byte character first, then a single byte; what neither is becomes U+FFFD.
        std::optional<std::string> piece;
        std::size_t length = 2;
        if (i + 1 < text.size()) piece = converter.Convert(text.substr(i, 2));
        if (!piece) {
            length = 1;
            piece = converter.Convert(text.substr(i, 1));
        }
        result += piece.value_or("\xEF\xBF\xBD");
        i += length;
    }
    return result;
}

std::string CaseKey(const std::string& text) {
    static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (unicode == nullptr) throw std::runtime_error("the locale C.UTF-8 is missing");
    std::u32string wide = ToUtf32(text);
    for (char32_t& c : wide) c = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), unicode));
    return FromUtf32(wide);
}

}  // namespace platform
