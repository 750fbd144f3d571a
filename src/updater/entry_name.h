// Entry names: a file's path relative to the data directory, as the server's manifest lists it.
#pragma once

#include <string>

namespace updater {

// True when the file of `name` stays inside the data directory, names an ordinary file that
// Windows stores under exactly that name, and is asked for at its own address. Names come from
// the network, so a name is refused when it starts with "\" or "/", holds ":", has a ".."
// component, or has a component that Windows maps to a device (CON, NUL, COM1, ...) or would
// silently rename (a trailing dot or space), or holds a character Windows forbids in file
// names; when a double-byte character is not whole and valid code page 950; and when its
// address, which ends at "#", has a "." or ".." segment.
bool IsUsableEntryName(const std::string& name);

}  // namespace updater
