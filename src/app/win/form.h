// A fixed-size form with one picture and one label, and timers of the user-interface thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace shell {

// Sizes are pixels at 96 dots per inch; the form scales them to the screen's resolution.
struct Bounds {
    int left;
    int top;
    int width;
    int height;
};

struct FormDesign {
    std::string windowClass;
    std::string caption;  // UTF-8
    int clientWidth;
    int clientHeight;
    std::uint32_t color;   // 0xBBGGRR
    std::string fontFace;  // UTF-8
    int fontHeight;        // character height in pixels
    bool fontBold;
};

struct PictureDesign {
    Bounds bounds;
    int bitmapResource;  // shown unstretched from its top-left corner, clipped to the bounds
};

struct LabelDesign {
    Bounds bounds;
    std::string text;  // UTF-8
};

// Handlers of the form's events. A failure (a std::exception) that escapes one goes to the
// application's default failure box (ShowFailure in app/win/application.h); the program then
// carries on with its message loop. Nothing else may escape one.
class FormEvents {
  public:
    virtual void FormShow() = 0;

  protected:
    ~FormEvents() = default;
};

// A window with a single fixed border, a caption and no title-bar buttons or system menu, owned
// by the application window and centred on the primary screen when shown. Closing it ends the
// message loop.
class Form {
  public:
    Form(const FormDesign& design, const PictureDesign& picture, const LabelDesign& label,
         FormEvents& events);
    ~Form();
    Form(const Form&) = delete;
    Form& operator=(const Form&) = delete;

    // Runs the show event, then places the window and makes it visible.
    void Show();
    // The ordinary close of a form; closing the main form ends the program's message loop.
    void Close();
    // The system's handle of the window, for system calls that need an owner window.
    void* NativeHandle() const;

  private:
    // The window and its drawing resources, defined where the system's types are known.
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A timer of the user-interface thread; its event runs from the message loop.
class Timer {
  public:
    Timer(unsigned intervalMs, std::function<void()> onTimer);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void SetEnabled(bool enabled);

  private:
    unsigned intervalMs_;
    std::function<void()> onTimer_;
    std::uintptr_t id_ = 0;
};

}  // namespace shell
