/*
 * Text becomes an Address by cutting it after the scheme at the first delimiter: the front goes
 * through ParseHost, the rest through RequestPath and WirePath. A redirect goes back through
 * ParseAddress when it names a scheme or host; otherwise it changes only the path of a copy of the
 * current address. WirePath does not check for control bytes itself, so its callers here do that
 * first.
 */
#include "updater/http/url.h"

#include <cctype>

#include "platform/code_page.h"
#include "updater/http/host.h"
#include "updater/http/text.h"
#include "updater/http/transfer_error.h"

namespace updater::http {
namespace {

// True when `text` begins with a URI scheme ("x:", "mailto:", ...).
bool HasScheme(const std::string& text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    // A colon further along does not make a scheme: "a/b:c" fails at the "/", while "x.y:c"
    // passes.
    for (std::size_t i = 1; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

void RefuseControlBytes(const std::string& text) {
    if (HasControlByte(text)) throw TransferError("address holds a control character");
}

}  // namespace

std::string WirePath(const std::string& text) {
    std::string path;
    for (std::size_t i = 0; i < text.size();) {
        // Stepping by whole characters matters because the second byte of a double-byte character
        // can equal "\".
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

std::string RequestPath(const std::string& text) {
    RefuseControlBytes(text);
    std::string path = WirePath(text);
    if (path.empty() || path[0] != '/') path.insert(0, "/");
    return path;
}

Address ParseAddress(const std::string& text) {
    static const std::string kScheme = "http://";
    RefuseControlBytes(text);
    if (StartsWithNoCase(text, "https://")) {
        throw TransferError("https is not supported: " + text);
    }
    if (!StartsWithNoCase(text, kScheme)) throw TransferError("not an http address: " + text);
    const std::size_t hostEnd = text.find_first_of("/\\?#", kScheme.size());
    Address address;
    address.host = text.substr(kScheme.size(), hostEnd - kScheme.size());
    const std::optional<HostParts> host = ParseHost(address.host);
    if (!host) throw TransferError("bad host in address: " + text);
    address.name = std::string(host->name);
    address.port = host->port;
    address.path = RequestPath(hostEnd == std::string::npos ? "" : text.substr(hostEnd));
    return address;
}

Address ResolveLocation(const Address& current, const std::string& location) {
    const std::string target = Trim(location);
    if (target.empty()) throw TransferError("redirect without a Location");
    RefuseControlBytes(target);
    // Tested before the single slash below, which would take the host for a folder.
    if (target.compare(0, 2, "//") == 0) return ParseAddress("http:" + target);
    if (HasScheme(target)) return ParseAddress(target);
    Address next = current;
    if (target[0] == '/' || target[0] == '\\') {
        next.path = WirePath(target);
    } else {
        // The query goes first, as it may hold a "/": from "/a/b?p=c/d", "e" leads to "/a/e".
        const std::string path = current.path.substr(0, current.path.find('?'));
        next.path = path.substr(0, path.rfind('/') + 1) + WirePath(target);
    }
    return next;
}

std::string ToString(const Address& address) { return "http://" + address.host + address.path; }

}  // namespace updater::http
