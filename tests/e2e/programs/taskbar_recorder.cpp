// A stand-in for the system's taskbar list (CLSID_TaskbarList) for tests: registered for the user
// in a Wine prefix, it takes the place of Wine's own, whose progress calls do nothing a test can
// see, and appends each call it receives to the file that the environment variable
// TASKBAR_RECORD names, one line each, written through at once:
//   init
//   value <completed> <total>
//   state <TBPF flags as a number>
// Every other call of the interface is answered with S_OK and not recorded.
#include <windows.h>
// After windows.h:
#include <shobjidl.h>

#include <atomic>
#include <string>

namespace {

// Number of Recorder objects alive, raised and lowered by their constructor and destructor and
// read by DllCanUnloadNow. It is atomic because COM objects may be made and released on different
// threads.
std::atomic<long> g_objects{0};

// Opens and closes the file for each line, so no handle is held between calls. A missing variable
// or a failed open drops the line silently, and the interface call that led here still answers
// S_OK.
void Record(const std::string& line) {
    wchar_t path[MAX_PATH] = {};
    if (GetEnvironmentVariableW(L"TASKBAR_RECORD", path, MAX_PATH) == 0) return;
    // Append access alone puts each write at the file's current end, and OPEN_ALWAYS keeps the
    // lines already there. The sharing flags let a test read the file while the program runs.
    const HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    // The newline is joined on first so that the whole line goes out in a single write.
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

class Recorder final : public ITaskbarList3 {
  public:
    Recorder() { ++g_objects; }
    ~Recorder() { --g_objects; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
        // These interfaces derive from one another in a single chain, so the same ITaskbarList3
        // pointer serves for each of the four ids.
        if (id == IID_IUnknown || id == IID_ITaskbarList || id == IID_ITaskbarList2 ||
            id == IID_ITaskbarList3) {
            *object = static_cast<ITaskbarList3*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count is kept in a local because the object, and references_ with it, may be
        // gone by the return.
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE HrInit() override {
        Record("init");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddTab(HWND) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE DeleteTab(HWND) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ActivateTab(HWND) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetActiveAlt(HWND) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE MarkFullscreenWindow(HWND, WINBOOL) override { return S_OK; }
    // A call with 50 and 200 gives "value 50 200"; the window is left out of the line.
    HRESULT STDMETHODCALLTYPE SetProgressValue(HWND, ULONGLONG completed,
                                               ULONGLONG total) override {
        Record("value " + std::to_string(completed) + " " + std::to_string(total));
        return S_OK;
    }
    // TBPF_PAUSED, for example, is recorded as "state 8".
    HRESULT STDMETHODCALLTYPE SetProgressState(HWND, TBPFLAG flags) override {
        Record("state " + std::to_string(static_cast<int>(flags)));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterTab(HWND, HWND) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE UnregisterTab(HWND) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetTabOrder(HWND, HWND) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetTabActive(HWND, HWND, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ThumbBarAddButtons(HWND, UINT, LPTHUMBBUTTON) override {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ThumbBarUpdateButtons(HWND, UINT, LPTHUMBBUTTON) override {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ThumbBarSetImageList(HWND, HIMAGELIST) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetOverlayIcon(HWND, HICON, LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetThumbnailTooltip(HWND, LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetThumbnailClip(HWND, RECT*) override { return S_OK; }

  private:
    // Starts at 1 for the reference held by the creator, which CreateInstance gives up with its
    // Release.
    std::atomic<ULONG> references_{1};
};

class Factory final : public IClassFactory {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
        if (id == IID_IUnknown || id == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            // No AddRef is needed here, as the factory's count is a constant.
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The one factory lives as long as the DLL.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    // Must never delete: g_factory is a static object, not one from the heap.
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID id, void** object) override {
        *object = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        Recorder* recorder = new Recorder();
        const HRESULT result = recorder->QueryInterface(id, object);
        // With a known id the count goes 1, 2, then 1 here, leaving the caller the sole owner.
        // With an unknown id it goes from 1 to 0, so the recorder is deleted here and the caller
        // gets null and E_NOINTERFACE.
        recorder->Release();
        return result;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

Factory g_factory;

}  // namespace

extern "C" HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID classId, REFIID id, void** object) {
    if (classId != CLSID_TaskbarList) {
        *object = nullptr;
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return g_factory.QueryInterface(id, object);
}

// Unloading the DLL while a Recorder lives would leave its callers with a vtable pointing into
// unmapped code, hence S_FALSE until the last one is gone.
extern "C" HRESULT STDMETHODCALLTYPE DllCanUnloadNow() { return g_objects == 0 ? S_OK : S_FALSE; }
