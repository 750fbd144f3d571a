#include "platform/files.h"

#include <windows.h>

#include "platform/internal/file_failure.h"
#include "platform/win/system_error.h"

namespace platform {
namespace {

HANDLE AsHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Sharing and lock violations come from another program's open handle; access denied does too
// when the file is still mapped by a running program or being deleted, but not for a read-only
// file or a folder, which stay denied.
bool HeldByAnother(DWORD error, const std::string& path) {
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return true;
    if (error != ERROR_ACCESS_DENIED) return false;
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

}  // namespace

FileFailure LastFileFailure(const std::string& path) {
    const DWORD error = GetLastError();
    const std::string reason = SystemErrorText(error);
    return {reason.empty() ? "System error " + std::to_string(error) : reason,
            HeldByAnother(error, path)};
}

OutputFile::OutputFile(const std::string& path, Mode mode) : path_(path) {
    HANDLE file = INVALID_HANDLE_VALUE;
    if (mode == Mode::HoldPlace) {
        // A place holder that the system deletes when its handle closes, whatever ends the
        // process; an existing file is opened as it is.
        file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
            file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        }
    } else {
        file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (file == INVALID_HANDLE_VALUE) throw LastFileError("Cannot create file", path);
    handle_ = reinterpret_cast<std::intptr_t>(file);
}

OutputFile::~OutputFile() { Close(); }

void OutputFile::Write(const char* data, std::size_t size) {
    while (size > 0) {
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(AsHandle(handle_), data, chunk, &written, nullptr)) {
            throw LastFileError("Cannot write file", path_);
        }
        data += written;
        size -= written;
    }
}

void OutputFile::Truncate() {
    if (SetFilePointer(AsHandle(handle_), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
        !SetEndOfFile(AsHandle(handle_))) {
        throw LastFileError("Cannot write file", path_);
    }
}

void OutputFile::Commit() {
    if (!FlushFileBuffers(AsHandle(handle_))) throw LastFileError("Cannot write file", path_);
    Close();
}

void OutputFile::Close() {
    if (handle_ == -1) return;
    CloseHandle(AsHandle(handle_));
    handle_ = -1;
}

void DeleteFileQuietly(const std::string& path) { DeleteFileA(path.c_str()); }

bool IsDirectory(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsFile(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void CreateDirectoryQuietly(const std::string& path) { CreateDirectoryA(path.c_str(), nullptr); }

bool ReplaceFileAtomically(const std::string& from, const std::string& to) {
    return MoveFileExA(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

}  // namespace platform
