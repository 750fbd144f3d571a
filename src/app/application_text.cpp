#include "app/application_text.h"

#include "platform/code_page.h"
#include "text/ascii.h"

namespace shell {

std::string ApplicationTitle(const std::string& fileName) {
    std::string title = fileName.substr(0, fileName.find('.'));
    if (title.empty()) return title;
    // Steps over double-byte characters: their second byte may look like an ASCII letter.
    for (std::size_t i = platform::CharLength(title, 0); i < title.size();
         i += platform::CharLength(title, i)) {
        title[i] = ascii::ToLower(title[i]);
    }
    return title;
}

std::string FailureBoxText(const std::string& message) {
    if (message.empty()) return message;
    // Any byte of a multi-byte UTF-8 character is above 0x7F, so the last byte decides.
    const unsigned char last = static_cast<unsigned char>(message.back());
    return last > '.' ? message + "." : message;
}

}  // namespace shell
