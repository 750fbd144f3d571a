// Ends as it is told, for the tests of how a program's end reaches the tests:
//   ending_program.exe exit <n>   returns n
//   ending_program.exe crash      writes through a null pointer (an access violation)
//   ending_program.exe wait       sleeps until it is ended from outside
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
    const std::wstring command = argc >= 2 ? argv[1] : L"";
    if (argc == 3 && command == L"exit") return static_cast<int>(std::wcstol(argv[2], nullptr, 10));
    if (argc == 2 && command == L"crash") {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
        return 0;
    }
    if (argc == 2 && command == L"wait") {
        for (;;) Sleep(INFINITE);
    }
    std::fputs("usage: ending_program.exe exit <n> | crash | wait\n", stderr);
    return 2;
}
