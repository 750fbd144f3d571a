#include "app/win/program.h"

#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include "platform/win/files.h"
#include "platform/win/handles.h"
#include "platform/win/signature.h"
#include "updater/contract/signer.h"

namespace shell {

bool StartVerifiedProgram(const std::string& path, const std::string& arguments,
                          const std::string& trustedPublisher, const Form& owner) {
    // Held open for reading, with only reading shared, until the program has been started.
    const platform::FilePath filePath = platform::CodePagePath(path);
    const platform::ScopedFile file = platform::OpenFileHandle(
        filePath, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    // A file that another program already holds open for writing ends here too, since this open
    // shares reading only.
    if (!file) return false;
    try {
        const platform::Signer signer =
            platform::VerifiedSigner(platform::WidePath(filePath), platform::AsHandle(file.get()));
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
