#include "app/win/taskbar.h"

// After windows.h:
#include <shobjidl.h>

#include <optional>

#include "app/win/application_window.h"
#include "platform/scoped_handle.h"

namespace shell {
namespace {

struct TaskbarListKind {
    using Handle = ITaskbarList3*;
    static Handle None() { return nullptr; }
    static void Release(Handle handle) { handle->Release(); }
};
using ScopedTaskbarList = platform::Scoped<TaskbarListKind>;

// The thread's membership of the object model's single-threaded apartment, for as long as it
// lives. A thread that had joined already in another way keeps that, and owes no leave here.
class ComApartment {
  public:
    ComApartment() : joined_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
    ~ComApartment() {
        if (joined_) CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

  private:
    bool joined_;
};

TBPFLAG Flag(updater::ProgressState state) {
    switch (state) {
        case updater::ProgressState::Normal:
            return TBPF_NORMAL;
        case updater::ProgressState::Paused:
            return TBPF_PAUSED;
        case updater::ProgressState::Error:
            return TBPF_ERROR;
        case updater::ProgressState::None:
            break;
    }
    return TBPF_NOPROGRESS;
}

TaskbarProgress* g_live = nullptr;

}  // namespace

struct TaskbarProgress::Impl {
    // Reaches the taskbar again; none when the system has no such interface or it refuses.
    void Connect() {
        connected = true;
        taskbar.reset();
        shownState.reset();
        ITaskbarList3* created = nullptr;
        if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_ITaskbarList3, reinterpret_cast<void**>(&created)))) {
            return;
        }
        ScopedTaskbarList held(created);
        if (SUCCEEDED(held.get()->HrInit())) taskbar = std::move(held);
    }
    // Hands the last report to the taskbar: the value, then the state where it changed (a value
    // alone turns a button that shows no progress to the normal state).
    void Apply() {
        if (!taskbar) return;
        const HWND button = ApplicationWindow();
        if (state != updater::ProgressState::None) {
            taskbar.get()->SetProgressValue(button, parts, updater::kProgressWhole);
        }
        if (shownState != state) taskbar.get()->SetProgressState(button, Flag(state));
        shownState = state;
    }

    ComApartment apartment;
    ScopedTaskbarList taskbar;
    // True once the taskbar was tried, whether it answered or not.
    bool connected = false;
    updater::ProgressState state = updater::ProgressState::None;
    std::uint32_t parts = 0;
    // The state the taskbar shows: none known on a new connection.
    std::optional<updater::ProgressState> shownState;
};

TaskbarProgress::TaskbarProgress() : impl_(std::make_unique<Impl>()) { g_live = this; }

TaskbarProgress::~TaskbarProgress() { g_live = nullptr; }

void TaskbarProgress::Show(updater::ProgressState state, std::uint32_t parts) {
    impl_->state = state;
    impl_->parts = parts;
    if (!impl_->connected) impl_->Connect();
    impl_->Apply();
}

UINT TaskbarButtonCreatedMessage() {
    static const UINT message = RegisterWindowMessageW(L"TaskbarButtonCreated");
    return message;
}

bool HandleTaskbarMessage(UINT message) {
    if (message == 0 || message != TaskbarButtonCreatedMessage()) return false;
    if (g_live != nullptr) {
        g_live->impl_->Connect();
        g_live->impl_->Apply();
    }
    return true;
}

}  // namespace shell
