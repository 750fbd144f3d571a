// Scoped owners (platform/scoped_handle.h) of the handles that only the Windows code holds, and
// scope guards of the calls that come in pairs.
#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/scoped_handle.h"

namespace platform {

// The Windows handle of a portable kind's integer (platform/scoped_handle.h).
inline HANDLE AsHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

struct FindHandleKind {
    using Handle = HANDLE;
    static Handle None() { return INVALID_HANDLE_VALUE; }
    static void Release(Handle handle) { FindClose(handle); }
};
// A folder listing of FindFirstFile.
using ScopedFind = Scoped<FindHandleKind>;

template <typename Object>
struct GdiObjectKind {
    using Handle = Object;
    static Handle None() { return nullptr; }
    static void Release(Handle handle) { DeleteObject(handle); }
};
// A GDI object of the program's own: a brush, font or bitmap.
template <typename Object>
using ScopedGdiObject = Scoped<GdiObjectKind<Object>>;

struct MemoryDcKind {
    using Handle = HDC;
    static Handle None() { return nullptr; }
    static void Release(Handle handle) { DeleteDC(handle); }
};
// A device context made with CreateCompatibleDC.
using ScopedMemoryDc = Scoped<MemoryDcKind>;

struct LocalMemoryKind {
    using Handle = HLOCAL;
    static Handle None() { return nullptr; }
    static void Release(Handle handle) { LocalFree(handle); }
};
// Memory the system allocated for the caller with LocalAlloc (FormatMessage's text, say).
using ScopedLocalMemory = Scoped<LocalMemoryKind>;

// The device context of the whole screen, from GetDC(nullptr).
class ScreenDc {
  public:
    ScreenDc() : dc_(GetDC(nullptr)) {}
    ~ScreenDc() { ReleaseDC(nullptr, dc_); }
    ScreenDc(const ScreenDc&) = delete;
    ScreenDc& operator=(const ScreenDc&) = delete;
    HDC get() const { return dc_; }

  private:
    HDC dc_;
};

// The painting of a window between BeginPaint and EndPaint.
class PaintDc {
  public:
    explicit PaintDc(HWND window) : window_(window), dc_(BeginPaint(window, &paint_)) {}
    ~PaintDc() { EndPaint(window_, &paint_); }
    PaintDc(const PaintDc&) = delete;
    PaintDc& operator=(const PaintDc&) = delete;
    HDC get() const { return dc_; }

  private:
    HWND window_;
    PAINTSTRUCT paint_{};
    HDC dc_;
};

// An object selected into a device context, with the one it replaced put back at the end.
class SelectedObject {
  public:
    SelectedObject(HDC dc, HGDIOBJ object) : dc_(dc), previous_(SelectObject(dc, object)) {}
    ~SelectedObject() { SelectObject(dc_, previous_); }
    SelectedObject(const SelectedObject&) = delete;
    SelectedObject& operator=(const SelectedObject&) = delete;

  private:
    HDC dc_;
    HGDIOBJ previous_;
};

}  // namespace platform
