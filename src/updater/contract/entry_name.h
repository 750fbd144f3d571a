// Entry names: a file's path relative to the data directory, as the server's manifest lists it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "updater/limits.h"

namespace updater {

// True when every path the launcher opens for the file of `name` fits kLongestPath: the longest
// is `dataDirectory` + name + kPartialSuffix, the body being fetched. Each character of code
// page 950 text, single- or double-byte, is one UTF-16 code unit; a data directory that starts
// with a single "\" is completed by the system with the current drive ("C:").
bool FitsDataDirectory(const std::string& name, const std::string& dataDirectory);

// Why the launcher refuses the entry name `name` for the data directory `dataDirectory`, or none
// when it takes it; the publisher refuses a file by the same verdict, with the data directory of
// the longest user name. Names come from the network, so a name is refused when it starts with
// "\" or "/", ends in one (a folder), holds ":", has a ".." component, or has a component that
// Windows maps to a device (CON, NUL, COM1, ...) or would silently rename (a trailing dot or
// space), or holds a character Windows forbids in file names; when a double-byte character is
// not whole and valid code page 950; when its address, which ends at "#", has a "." or ".."
// segment, also once a server has decoded its "%" escapes, or has an escape that decodes to a
// control byte; when it is one of the launcher's own files or folder in the data directory (the
// two manifests, the folder kPictureFolder, in any letter case) or ends in kPartialSuffix (in
// any letter case), the name of a body being fetched; when its path does not fit
// (FitsDataDirectory); and when the manifest's line for it would not read back as that name
// (white space at its ends, a "=", a leading ";", a leading "[" with a "]").
std::optional<std::string> EntryNameProblem(const std::string& name,
                                            const std::string& dataDirectory);

// True when EntryNameProblem finds none.
bool IsUsableEntryName(const std::string& name, const std::string& dataDirectory);

}  // namespace updater
