#include "platform/win/system_dlls.h"

#include <stdexcept>
#include <string>

#include "platform/win/system_error.h"
#include "platform/win/text.h"

namespace platform {

FARPROC SystemDllFunction(const wchar_t* dll, const char* name) {
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    const std::wstring path = std::wstring(folder, length < MAX_PATH ? length : 0) + L"\\" + dll;
    // By its full path, with the DLLs it imports looked for beside it first: none of them comes
    // from the program's folder either. The DLL stays loaded until the program ends.
    const HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    const FARPROC function = module != nullptr ? GetProcAddress(module, name) : nullptr;
    if (function == nullptr) {
        throw std::runtime_error("Cannot load " + FromWide(path, CP_UTF8) + " " + name + ". " +
                                 SystemErrorText(GetLastError()));
    }
    return function;
}

}  // namespace platform
