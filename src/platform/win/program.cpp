/*
 * Starts a program through the shell only once its signature has been verified and its signer
 * matches the trusted publisher; a file that cannot be opened or fails either test gives false,
 * and nothing is started.
 */
#include "platform/program.h"

#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include "platform/signer.h"
#include "platform/win/files.h"
#include "platform/win/handles.h"
#include "platform/win/signature.h"

namespace platform {

bool StartVerifiedProgram(const std::string& path, const std::string& arguments,
                          const std::string& trustedPublisher, const Form& owner) {
    // Held open for reading, with only reading shared, until the program has been started.
    const FilePath filePath = CodePagePath(path);
    // Sharing neither writing nor deletion keeps the file from being rewritten, renamed or deleted
    // between the check and the start.
    const ScopedFile file = OpenFileHandle(filePath, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL);
    if (!file) return false;
    try {
        const Signer signer = VerifiedSigner(WidePath(filePath), AsHandle(file.get()));
        if (!SignerMatches(trustedPublisher, signer.commonName, signer.sha256Thumbprint)) {
            return false;
        }
    } catch (const SignatureError&) {
        return false;
    }
    ShellExecuteA(static_cast<HWND>(owner.NativeHandle()), "open", path.c_str(), arguments.c_str(),
                  nullptr, SW_SHOWNORMAL);
    return true;
}

}  // namespace platform
