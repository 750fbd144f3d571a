// Entry names: a file's path relative to the data directory, as the server's manifest lists it.
#pragma once

#include <cstddef>
#include <string>

namespace updater {

// The longest path the launcher's file calls open, in UTF-16 code units and without the
// terminating NUL: the 8-bit paths reach the system through a conversion to its Unicode calls,
// which open no longer path (MAX_PATH, 260 with the NUL).
inline constexpr std::size_t kLongestPath = 259;

// True when every path the launcher opens for the file of `name` fits kLongestPath: the longest
// is `dataDirectory` + name + kPartialSuffix, the body being fetched. Each character of code
// page 950 text, single- or double-byte, is one UTF-16 code unit; a data directory that starts
// with a single "\" is completed by the system with the current drive ("C:").
bool FitsDataDirectory(const std::string& name, const std::string& dataDirectory);

// True when the file of `name` stays inside the data directory `dataDirectory`, names an
// ordinary file that Windows stores under exactly that name, and is asked for at its own
// address. Names come from the network, so a name is refused when it starts with "\" or "/",
// ends in one (a folder), holds ":", has a ".." component, or has a component that Windows maps
// to a device (CON, NUL, COM1, ...) or would silently rename (a trailing dot or space), or holds
// a character Windows forbids in file names; when a double-byte character is not whole and valid
// code page 950; when its address, which ends at "#", has a "." or ".." segment, also once a
// server has decoded its "%" escapes, or has an escape that decodes to a control byte; when it
// is one of the launcher's own files or folder in the data directory (the two manifests, the
// folder kPictureFolder, in any letter case) or ends in kPartialSuffix (in any letter case), the
// name of a body being fetched; and when its path does not fit (FitsDataDirectory).
bool IsUsableEntryName(const std::string& name, const std::string& dataDirectory);

}  // namespace updater
