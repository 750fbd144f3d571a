// Holds a file open the way another program can: hold_file.exe <path> <ready-file> [<ms>].
// Opens <path> (creating it when missing) for reading and writing with no sharing at all, then
// creates <ready-file> to say so, and keeps the file open for <ms> milliseconds, or until the
// process is ended.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3 && argc != 4) {
        std::fputs("usage: hold_file.exe <path> <ready-file> [<ms>]\n", stderr);
        return 2;
    }
    const HANDLE held = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) return 3;
    const HANDLE ready = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready == INVALID_HANDLE_VALUE) {
        CloseHandle(held);
        return 4;
    }
    CloseHandle(ready);
    if (argc == 4) {
        Sleep(static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)));
        CloseHandle(held);
        return 0;
    }
    // The handle stays open for as long as the process lives; the test ends it.
    for (;;) Sleep(INFINITE);
}
