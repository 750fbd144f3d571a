#include "updater/http/url.h"

#include <cctype>

#include "platform/code_page.h"
#include "updater/http/transfer_error.h"

namespace updater::http {
namespace {

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

bool IsDigits(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// The path as it goes on the wire: "\" becomes "/" (the second byte of a double-byte character
// stays as it is) and the text stops at "#". Nothing is percent-encoded.
std::string WirePath(const std::string& text) {
    std::string path;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = platform::CharLength(text, i);
        if (length == 1 && text[i] == '#') break;
        if (length == 1 && text[i] == '\\') {
            path += '/';
        } else {
            path.append(text, i, length);
        }
        i += length;
    }
    return path;
}

// Splits "name", "name:port", "[v6]" or "[v6]:port" into `address`.
void SplitHost(const std::string& original, Address& address) {
    const std::string& host = address.host;
    std::string portText;
    bool hasPort = false;
    if (!host.empty() && host[0] == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string::npos) throw TransferError("bad host in address: " + original);
        address.name = host.substr(1, close - 1);
        const std::string rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') throw TransferError("bad host in address: " + original);
            hasPort = true;
            portText = rest.substr(1);
        }
    } else {
        const std::size_t colon = host.find(':');
        address.name = host.substr(0, colon);
        if (colon != std::string::npos) {
            hasPort = true;
            portText = host.substr(colon + 1);
        }
    }
    if (address.name.empty()) throw TransferError("no host in address: " + original);
    if (!hasPort) return;
    if (!IsDigits(portText) || portText.size() > 5 || std::stoul(portText) == 0 ||
        std::stoul(portText) > 65535) {
        throw TransferError("bad port in address: " + original);
    }
    address.port = static_cast<std::uint16_t>(std::stoul(portText));
}

// True when `text` begins with a URI scheme ("x:", "mailto:", ...).
bool HasScheme(const std::string& text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace

Address ParseAddress(const std::string& text) {
    static const std::string kScheme = "http://";
    if (StartsWithNoCase(text, "https://")) {
        throw TransferError("https is not supported: " + text);
    }
    if (!StartsWithNoCase(text, kScheme)) throw TransferError("not an http address: " + text);
    const std::size_t hostEnd = text.find_first_of("/\\?#", kScheme.size());
    Address address;
    address.host = text.substr(kScheme.size(), hostEnd - kScheme.size());
    SplitHost(text, address);
    const std::string rest = hostEnd == std::string::npos ? "" : text.substr(hostEnd);
    address.path = WirePath(rest);
    if (address.path.empty() || address.path[0] != '/') address.path.insert(0, "/");
    return address;
}

Address ResolveLocation(const Address& current, const std::string& location) {
    const std::size_t first = location.find_first_not_of(" \t");
    const std::size_t last = location.find_last_not_of(" \t");
    if (first == std::string::npos) throw TransferError("redirect without a Location");
    const std::string target = location.substr(first, last - first + 1);
    if (target.compare(0, 2, "//") == 0) return ParseAddress("http:" + target);
    if (HasScheme(target)) return ParseAddress(target);
    Address next = current;
    if (target[0] == '/' || target[0] == '\\') {
        next.path = WirePath(target);
    } else {
        const std::string path = current.path.substr(0, current.path.find('?'));
        next.path = path.substr(0, path.rfind('/') + 1) + WirePath(target);
    }
    return next;
}

std::string ToString(const Address& address) { return "http://" + address.host + address.path; }

}  // namespace updater::http
