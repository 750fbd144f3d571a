// Entry names: a file's path relative to the data directory, as the server's manifest lists it.
#pragma once

#include <string>

namespace updater {

// True when the file of `name` stays inside the data directory and names an ordinary file that
// Windows stores under exactly that name. Names come from the network, so a name is refused
// when it starts with "\" or "/", holds ":", has a ".." component, or has a component that
// Windows maps to a device (CON, NUL, COM1, ...) or would silently rename (a trailing dot or
// space), or holds a character Windows forbids in file names.
bool IsUsableEntryName(const std::string& name);

}  // namespace updater
