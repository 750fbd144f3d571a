// A command-line program's arguments and output, in UTF-8 whatever the system code page.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The program's arguments after its name: on Windows read from the system as Unicode (`argv`
// holds them only in the system code page); elsewhere `argv` as it is.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Writes UTF-8 text to standard output or standard error: to a Windows console as Unicode, to
// anything else (a file, a pipe) as the UTF-8 bytes.
void WriteOutput(const std::string& text);
void WriteError(const std::string& text);

}  // namespace platform
