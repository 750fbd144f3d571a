#include "app/win/program.h"

#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include "platform/win/handles.h"
#include "platform/win/signature.h"
#include "platform/win/text.h"
#include "updater/signer.h"

namespace shell {

bool StartVerifiedProgram(const std::string& path, const std::string& arguments,
                          const std::string& trustedPublisher, const Form& owner) {
    // Held open for reading, with only reading shared, until the program has been started.
    const platform::ScopedFile file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                                nullptr));
    if (!file) return false;
    try {
        const platform::Signer signer =
            platform::VerifiedSigner(platform::ToWide(path, CP_ACP), file.get());
        if (!updater::SignerMatches(trustedPublisher, signer.commonName, signer.sha256Thumbprint)) {
            return false;
        }
    } catch (const platform::SignatureError&) {
        return false;
    }
    ShellExecuteA(static_cast<HWND>(owner.NativeHandle()), "open", path.c_str(), arguments.c_str(),
                  nullptr, SW_SHOWNORMAL);
    return true;
}

}  // namespace shell
