// A program that imports wintrust.dll and crypt32.dll the ordinary way, as the launcher once did.
// The DLL planting test runs it to show that its rig does plant: a DLL of either name beside
// such a program is loaded in place of the system's.
#include <windows.h>
// After windows.h:
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

int wmain(int argc, wchar_t**) {
    // Never called: the imports alone make the loader look for the DLLs.
    if (argc > 1000) {
        WinVerifyTrust(nullptr, nullptr, nullptr);
        CertGetNameStringW(nullptr, 0, 0, nullptr, nullptr, 0);
    }
    return 0;
}
