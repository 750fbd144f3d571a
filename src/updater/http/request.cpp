#include "updater/http/request.h"

namespace updater::http {

std::string BuildRequest(const Address& address, const Cookies& cookies) {
    std::string request = "GET " + address.path + " HTTP/1.1\r\n";
    request += "Host: " + address.host + "\r\n";
    request += "Accept: text/html, */*\r\n";
    request += "Accept-Encoding: identity\r\n";
    request += "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n";
    if (!cookies.empty()) {
        request += "Cookie: ";
        for (std::size_t i = 0; i < cookies.size(); ++i) {
            if (i > 0) request += "; ";
            request += cookies[i].first + "=" + cookies[i].second;
        }
        request += "\r\n";
    }
    request += "\r\n";
    return request;
}

}  // namespace updater::http
