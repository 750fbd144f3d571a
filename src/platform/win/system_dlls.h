// Functions of system DLLs that are not among Windows' known DLLs. The program does not import
// such DLLs: the loader would look for them in the program's own folder before the system
// folder, so a file of that name beside the program would run in its place before any check.
// They are loaded at run time, from the system folder only.
#pragma once

#include <windows.h>

namespace platform {

// The function `name` of the system DLL `dll` ("wintrust.dll"), taken from the system folder.
// Throws std::runtime_error when either is missing.
FARPROC SystemDllFunction(const wchar_t* dll, const char* name);

template <typename Function>
Function SystemDllFunction(const wchar_t* dll, const char* name) {
    // Through the generic function pointer type, which any function pointer converts to and from.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(SystemDllFunction(dll, name)));
}

}  // namespace platform
