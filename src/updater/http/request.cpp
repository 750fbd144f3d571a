/*
 * Builds the text of a GET request, from the request line to the blank line that ends the head.
 * Transfers::Begin calls it anew for each request.
 */
#include "updater/http/request.h"

#include "updater/http/text.h"
#include "updater/http/transfer_error.h"

namespace updater::http {

std::string BuildRequest(const Address& address, const Cookies& cookies, std::uint64_t rangeFrom,
                         std::optional<std::uint64_t> rangeLast) {
    std::string request = "GET " + address.path + " HTTP/1.1\r\n";
    request += "Host: " + address.host + "\r\n";
    request += "Accept: text/html, */*\r\n";
    // Byte ranges and size limits count the file's own bytes, so no compressed form is asked for.
    request += "Accept-Encoding: identity\r\n";
    request += "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n";
    if (!cookies.empty()) {
        request += "Cookie: ";
        for (std::size_t i = 0; i < cookies.size(); ++i) {
            const auto& [name, value] = cookies[i];
            if (HasControlByte(name) || HasControlByte(value)) {
                throw TransferError("a cookie set by the server holds a control character");
            }
            if (i > 0) request += "; ";
            request += name + "=" + value;
        }
        request += "\r\n";
    }
    // The same condition as Transfer::Ranged(), by which replies are judged: keep both alike. 0
    // with a last of 99 gives "bytes=0-99".
    if (rangeFrom > 0 || rangeLast) {
        request += "Range: bytes=" + std::to_string(rangeFrom) + "-" +
                   (rangeLast ? std::to_string(*rangeLast) : "") + "\r\n";
    }
    request += "\r\n";
    return request;
}

}  // namespace updater::http
