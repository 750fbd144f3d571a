/*
 * Implements the form and the timers directly on Win32. The window carries a pointer to its Impl
 * in its user data, through which the window procedure reaches the drawing resources and the close
 * handling. Show and timer events both go through RunHandler, so their failures end in the failure
 * box and a close request waits until they return. Destroying the window posts the quit message
 * that ends the message loop.
 */
#include "app/win/form.h"

#include <map>

#include "app/win/application_window.h"
#include "app/win/screen_cursor.h"
#include "platform/win/handles.h"
#include "platform/win/text.h"

namespace shell {
namespace {

// Used both to compute the outer size and to create the window; the two must agree or the client
// area comes out the wrong size.
constexpr DWORD kFormStyle = WS_OVERLAPPED | WS_CAPTION | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
constexpr DWORD kFormExStyle = 0;

}  // namespace

struct Form::Impl {
    Impl(const FormDesign& design, const PictureDesign& picture, const LabelDesign& label,
         FormEvents& events);

    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
    void Paint(HDC dc) const;
    RECT Scaled(const Bounds& bounds) const;
    // MulDiv rounds to the nearest pixel: at 120 dpi a width of 187 becomes 234 (233.75 rounded).
    int Scale(int pixels) const { return MulDiv(pixels, dpi, 96); }

    FormDesign design;
    PictureDesign picture;
    LabelDesign label;
    // Held by reference, so the handler object must outlive the form.
    FormEvents& events;
    // Must stay declared before `font`, whose height is computed from it during construction.
    int dpi;
    platform::ScopedGdiObject<HBRUSH> background;
    platform::ScopedGdiObject<HFONT> font;
    platform::ScopedGdiObject<HBITMAP> bitmap;
    // Null until WM_NCCREATE and again after WM_DESTROY; Close and the destructor rely on this.
    HWND window = nullptr;
};

namespace {

int ScreenDpi() { return GetDeviceCaps(platform::ScreenDc().get(), LOGPIXELSY); }

}  // namespace

// The negative font height asks for character height rather than cell height: 16 at 120 dpi is
// passed as -20. If the bitmap cannot be loaded, `bitmap` stays empty and Paint draws only the
// label.
Form::Impl::Impl(const FormDesign& design, const PictureDesign& picture, const LabelDesign& label,
                 FormEvents& events)
    : design(design),
      picture(picture),
      label(label),
      events(events),
      dpi(ScreenDpi()),
      background(CreateSolidBrush(design.color)),
      font(CreateFontW(-MulDiv(design.fontHeight, dpi, 96), 0, 0, 0,
                       design.fontBold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE, ANSI_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH,
                       platform::Utf8ToWide(design.fontFace).c_str())),
      bitmap(static_cast<HBITMAP>(LoadImageW(GetModuleHandleW(nullptr),
                                             MAKEINTRESOURCEW(picture.bitmapResource), IMAGE_BITMAP,
                                             0, 0, LR_CREATEDIBSECTION))) {}

// Scales the edges, not the width and height, so areas that share an edge in the design still meet
// after rounding. At 120 dpi, left 12 and width 172 give edges 15 and 230.
RECT Form::Impl::Scaled(const Bounds& bounds) const {
    return RECT{Scale(bounds.left), Scale(bounds.top), Scale(bounds.left + bounds.width),
                Scale(bounds.top + bounds.height)};
}

void Form::Impl::Paint(HDC dc) const {
    const RECT pictureRect = Scaled(picture.bounds);
    if (bitmap) {
        const platform::ScopedMemoryDc memory(CreateCompatibleDC(dc));
        // Declared after `memory`, so it is destroyed first, while the device context still
        // exists.
        const platform::SelectedObject selectedBitmap(memory.get(), bitmap.get());
        BitBlt(dc, pictureRect.left, pictureRect.top, pictureRect.right - pictureRect.left,
               pictureRect.bottom - pictureRect.top, memory.get(), 0, 0, SRCCOPY);
    }
    RECT labelRect = Scaled(label.bounds);
    const platform::SelectedObject selectedFont(dc, font.get());
    // Keeps the form's colour behind the letters; an opaque background would paint boxes around
    // them.
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    const std::wstring text = platform::Utf8ToWide(label.text);
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &labelRect,
              DT_LEFT | DT_TOP | DT_NOPREFIX | DT_EXPANDTABS);
}

// The creation parameter arrives with WM_NCCREATE, and the handle is stored there because Handle
// needs it before CreateWindowExW returns. Messages that come earlier, or after WM_DESTROY has
// cleared the pointer, find null and get the default handling.
LRESULT CALLBACK Form::Impl::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* impl = static_cast<Impl*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        impl->window = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(impl));
    }
    auto* impl = reinterpret_cast<Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    return impl != nullptr ? impl->Handle(message, wParam, lParam)
                           : DefWindowProcW(window, message, wParam, lParam);
}

LRESULT Form::Impl::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        // The window class has no background brush, so the form's colour is filled in here;
        // returning 1 reports the erasing as done.
        case WM_ERASEBKGND: {
            RECT client;
            GetClientRect(window, &client);
            FillRect(reinterpret_cast<HDC>(wParam), &client, background.get());
            return 1;
        }
        case WM_PAINT: {
            const platform::PaintDc dc(window);
            Paint(dc.get());
            return 0;
        }
        case WM_SETCURSOR:
            // Applies to the client area only; otherwise the default handling picks the cursor,
            // such as the class's arrow.
            if (LOWORD(lParam) == HTCLIENT && ScreenCursorHandle() != nullptr) {
                SetCursor(ScreenCursorHandle());
                return TRUE;
            }
            break;
        // The default handling of WM_CLOSE would destroy the window even under a running handler.
        // HandleCloseRequest yields a result for each of these three messages, so the dereference
        // holds.
        case WM_CLOSE:
        case WM_QUERYENDSESSION:
        case WM_ENDSESSION:
            return *HandleCloseRequest(message, wParam);
        case WM_DESTROY:
            // Detaches the Impl first, so messages that still follow, such as WM_NCDESTROY, no
            // longer reach it.
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            window = nullptr;
            PostQuitMessage(0);
            return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

Form::Form(const FormDesign& design, const PictureDesign& picture, const LabelDesign& label,
           FormEvents& events)
    : impl_(std::make_unique<Impl>(design, picture, label, events)) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    const std::wstring className = platform::Utf8ToWide(design.windowClass);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = Impl::WindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = className.c_str();
    RegisterClassW(&windowClass);

    // The design gives the client area; adjusting moves left and top below zero, so the
    // differences are the full outer size. The window is created hidden at 0,0, and Show centres
    // it.
    RECT frame = impl_->Scaled(Bounds{0, 0, design.clientWidth, design.clientHeight});
    AdjustWindowRectEx(&frame, kFormStyle, FALSE, kFormExStyle);
    CreateWindowExW(kFormExStyle, className.c_str(), platform::Utf8ToWide(design.caption).c_str(),
                    kFormStyle, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                    ApplicationWindow(), nullptr, instance, impl_.get());
}

Form::~Form() {
    // Sends WM_DESTROY before returning, while impl_ is still alive to handle it.
    if (impl_->window != nullptr) DestroyWindow(impl_->window);
}

void Form::Show() {
    // Runs while the window is still hidden; a failure is shown in its box and does not keep the
    // window from appearing.
    RunHandler([this] { impl_->events.FormShow(); });
    RECT frame;
    GetWindowRect(impl_->window, &frame);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    SetWindowPos(impl_->window, nullptr, (GetSystemMetrics(SM_CXSCREEN) - width) / 2,
                 (GetSystemMetrics(SM_CYSCREEN) - height) / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    ShowWindow(impl_->window, SW_SHOWNORMAL);
    // Paints now rather than when the message loop gets to it.
    UpdateWindow(impl_->window);
}

void Form::Close() {
    // A repeated close does nothing, as when the program closes the form in a handler and a
    // pending close request follows.
    if (impl_->window != nullptr) DestroyWindow(impl_->window);
}

void* Form::NativeHandle() const { return impl_->window; }

namespace {

// Thread timers carry no pointer of their own; this maps each live timer's id to its event.
std::map<UINT_PTR, const std::function<void()>*>& LiveTimers() {
    static std::map<UINT_PTR, const std::function<void()>*> timers;
    return timers;
}

void CALLBACK TimerProc(HWND, UINT, UINT_PTR id, DWORD) {
    // A tick already queued when its timer was stopped can still arrive; its id is no longer in
    // the map, so it is dropped.
    const auto found = LiveTimers().find(id);
    // The map holds only a pointer, so a handler may disable its own timer: the entry goes, but
    // the running function belongs to the Timer.
    if (found != LiveTimers().end()) RunHandler(*found->second);
}

}  // namespace

Timer::Timer(unsigned intervalMs, std::function<void()> onTimer)
    : intervalMs_(intervalMs), onTimer_(std::move(onTimer)) {}

// Removes the map's pointer to onTimer_ before that member is destroyed.
Timer::~Timer() { SetEnabled(false); }

void Timer::SetEnabled(bool enabled) {
    // A nonzero id_ means enabled; enabling a running timer changes nothing and does not restart
    // its interval.
    if (enabled == (id_ != 0)) return;
    if (enabled) {
        // Without a window the system chooses the id, which must be kept to stop the timer. It
        // ticks repeatedly until disabled, so a one-shot use has to disable it in its handler.
        id_ = SetTimer(nullptr, 0, intervalMs_, TimerProc);
        LiveTimers()[id_] = &onTimer_;
    } else {
        KillTimer(nullptr, id_);
        LiveTimers().erase(id_);
        id_ = 0;
    }
}

}  // namespace shell
