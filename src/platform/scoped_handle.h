// The one way the platform layer owns what it opens: a Scoped<Kind> releases its handle on every
// path out of its scope, and a move hands the handle on to the new owner. The kinds that
// portable headers hold are declared here, as integers so that those headers need no system
// header; each system defines how they are released (platform/win/handles.cpp,
// platform/posix/handles.cpp). The kinds that only one system's code holds are declared beside
// that code (platform/win/handles.h, for example).
#pragma once

#include <cstdint>
#include <utility>

namespace platform {

// Owns a handle of one kind, described by `Kind`: its type `Handle`, the value `None()` that
// means "no handle", and `Release(handle)`, which closes it. A Release that can fail may say so
// in its result, which the owner does not look at: a caller that must know closes the handle
// itself, with Kind::Release(owner.release()).
template <typename Kind>
class Scoped {
  public:
    using Handle = typename Kind::Handle;

    Scoped() : handle_(Kind::None()) {}
    explicit Scoped(Handle handle) : handle_(handle) {}
    ~Scoped() { reset(); }
    Scoped(Scoped&& other) noexcept : handle_(other.release()) {}
    Scoped& operator=(Scoped&& other) noexcept {
        reset(other.release());
        return *this;
    }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

    Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != Kind::None(); }

    // Gives up the handle without closing it.
    Handle release() { return std::exchange(handle_, Kind::None()); }
    // Closes the handle held, if any, and holds `handle` instead.
    void reset(Handle handle = Kind::None()) {
        const Handle previous = std::exchange(handle_, handle);
        if (previous != Kind::None()) Kind::Release(previous);
    }

  private:
    Handle handle_;
};

// An open file: a Windows file handle (closed with CloseHandle) or a POSIX file descriptor
// (closed with close). Release answers false when the system reports a failure: a file's last
// write may only fail then.
struct FileHandleKind {
    using Handle = std::intptr_t;
    static constexpr Handle None() { return -1; }
    static bool Release(Handle handle);
};
using ScopedFile = Scoped<FileHandleKind>;

// A socket: a Winsock SOCKET (closed with closesocket) or a POSIX socket descriptor.
struct SocketHandleKind {
    using Handle = std::intptr_t;
    static constexpr Handle None() { return -1; }
    static void Release(Handle handle);
};
using ScopedSocket = Scoped<SocketHandleKind>;

// A Windows process handle from OpenProcess (no process is held on other systems).
struct ProcessHandleKind {
    using Handle = std::intptr_t;
    static constexpr Handle None() { return 0; }
    static void Release(Handle handle);
};
using ScopedProcess = Scoped<ProcessHandleKind>;

}  // namespace platform
