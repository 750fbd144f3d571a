// The Windows side of platform/files.h that other Windows code shares: the one call that opens
// files, for the code that needs a file's handle itself (the signature check, the start of the
// main application).
#pragma once

#include <windows.h>

#include <string>

#include "platform/files.h"

namespace platform {

// `path` as the system's Unicode calls take it.
std::wstring WidePath(const FilePath& path);

// CreateFileW on `path`, with `security` (none: the folder's inherited access) and no template.
// The file is not open when it failed; GetLastError() and LastFileError then tell why.
ScopedFile OpenFileHandle(const FilePath& path, DWORD access, DWORD share, DWORD disposition,
                          DWORD flags, SECURITY_ATTRIBUTES* security = nullptr);

}  // namespace platform
