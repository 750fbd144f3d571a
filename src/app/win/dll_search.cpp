#include "app/win/dll_search.h"

#include <windows.h>

namespace shell {

void LoadDllsFromSystemFolderOnly() {
    // Windows 7 has this function only with an update (KB2533623), so it is looked up rather than
    // imported; without it, the loads of SystemDllFunction still keep to the system folder.
    using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
    const auto setDefaultDllDirectories =
        reinterpret_cast<SetDefaultDllDirectoriesFunction>(reinterpret_cast<void (*)()>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
    if (setDefaultDllDirectories != nullptr) {
        setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
}

}  // namespace shell
