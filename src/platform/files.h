// Files and folders, named by Windows-style paths ("\" between folders) in the system code page.
#pragma once

#include <string>

namespace platform {

bool IsDirectory(const std::string& path);
// True for an existing file; a folder does not count.
bool IsFile(const std::string& path);

// Creates one folder level. A failure is not reported: it shows when a file inside is written.
void CreateDirectoryQuietly(const std::string& path);

// Replaces `to` by `from` in one step that a crash cannot leave half done, flushed to disk
// before it returns. Returns false when nothing was moved (for example `from` is missing).
bool ReplaceFileAtomically(const std::string& from, const std::string& to);

}  // namespace platform
