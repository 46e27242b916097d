// A user-interface engine for the Windows host's tests: the engine's C interface over plain
// Win32 and GDI. It draws numbered frames into its view window and writes down every call
// (test_engine_control.h).

#include "engine/velmora_engine.h"
#include "test_engine/test_engine_control.h"

#include <windows.h>
#include <objbase.h>
#include <shellscalingapi.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// The engine's state: a one-shot frame callback, the failure callback, and the registrars. The
// engine owns the registrars, and velmora_view_controller_destroy deletes them.
struct VelmoraEngine {
    VelmoraFrameCallback nextFrame = nullptr;
    void* nextFrameUserData = nullptr;
    VelmoraFailureCallback failure = nullptr;
    void* failureUserData = nullptr;
    std::vector<struct VelmoraPluginRegistrar*> registrars;
};

// `frames` counts the frames drawn so far. `attachedReported` makes the "attached" log entry
// appear only once, on the first move out of the holder.
struct VelmoraView {
    HWND holder = nullptr; // hidden top-level window the view lives in until the host takes it
    HWND window = nullptr;
    int frames = 0;
    bool attachedReported = false;
};

struct VelmoraPluginRegistrar {
    std::string name;
};

// Built by velmora_view_controller_create from the VELMORA_TEST_ENGINE instructions.
// `handledMessage` and `handledResult` come from "handle=", and `error` is what
// velmora_view_controller_get_error returns.
struct VelmoraViewController {
    VelmoraEngine* engine = nullptr;
    VelmoraView* view = nullptr;
    std::optional<UINT> handledMessage;
    LRESULT handledResult = 0;
    bool closeAfterReveal = false;
    std::string capturePath;
    std::string error;
};

namespace {

constexpr wchar_t kViewClass[] = L"VELMORA_TEST_ENGINE_VIEW";
constexpr wchar_t kHolderClass[] = L"VELMORA_TEST_ENGINE_HOLDER";
// Private messages are posted to the view window. They lie in the WM_APP range so they cannot
// collide with system messages.
constexpr UINT kDrawFrame = WM_APP + 1;
constexpr UINT kRunEntry = WM_APP + 2;
constexpr UINT kCapture = WM_APP + 3;

VelmoraViewController* current = nullptr;

// Returns empty when the variable is unset or empty. It also returns empty when the value does not
// fit, because GetEnvironmentVariableA then returns the size it would need, which is at least the
// buffer size.
std::string environment(const char* name)
{
    char buffer[32768];
    const DWORD length = GetEnvironmentVariableA(name, buffer, sizeof(buffer));
    if (length == 0 || length >= sizeof(buffer)) {
        return {};
    }
    return std::string(buffer, length);
}

// The file is opened, appended to and closed for each line, so every line is on disk even if the
// process ends abruptly. The path is read again on each call, and nothing is written when
// VELMORA_TEST_ENGINE_LOG is unset.
void record(const std::string& line)
{
    const std::string path = environment("VELMORA_TEST_ENGINE_LOG");
    if (path.empty()) {
        return;
    }
    if (FILE* file = std::fopen(path.c_str(), "ab")) {
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }
}

// Lower-case hex with two digits per byte, e.g. bytes C3 A9 give "c3a9". An empty input gives "-"
// so the log field is never blank.
std::string hex(const std::string& bytes)
{
    if (bytes.empty()) {
        return "-";
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string result;
    for (unsigned char byte : bytes) {
        result += digits[byte >> 4];
        result += digits[byte & 0xF];
    }
    return result;
}

// GA_ROOT yields the holder while the view still sits in it, and the host's window once the host
// has reparented it.
HWND topLevelOf(const VelmoraView* view)
{
    return GetAncestor(view->window, GA_ROOT);
}

// The COM apartment of the calling thread, as CoGetApartmentType names it.
std::string apartment()
{
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    // CoGetApartmentType fails when the thread has not initialised COM, which is reported as
    // "none".
    if (FAILED(CoGetApartmentType(&type, &qualifier))) {
        return "none";
    }
    switch (type) {
    case APTTYPE_MAINSTA:
        return "mainsta";
    case APTTYPE_STA:
        return "sta";
    case APTTYPE_MTA:
        return "mta";
    case APTTYPE_NA:
        return "na";
    default:
        return "other";
    }
}

// The usual two calls: the first measures the output and the second fills it. Empty input returns
// early because a zero-length conversion fails.
std::string utf8Of(const std::wstring& text)
{
    if (text.empty()) {
        return {};
    }
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string result(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length, nullptr,
                        nullptr);
    return result;
}

// The title of the top-level window and what its window class was registered with; the
// icon and the cursor named by the resource they are, when they are the executable's
// icon 101 or the system's arrow.
void recordTopLevel(HWND topLevel)
{
    wchar_t title[256] = {};
    GetWindowTextW(topLevel, title, 256);
    record("title " + utf8Of(title));

    const auto icon = reinterpret_cast<HICON>(GetClassLongPtrW(topLevel, GCLP_HICON));
    // LoadIconW and LoadCursorW return shared handles, the same on each call, so comparing handles
    // shows whether the class uses that icon or cursor.
    const HICON executableIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(101));
    const auto cursor = reinterpret_cast<HCURSOR>(GetClassLongPtrW(topLevel, GCLP_HCURSOR));
    std::ostringstream line;
    line << "window-class style " << GetClassLongW(topLevel, GCL_STYLE) << " icon "
         << (icon == nullptr ? "none" : icon == executableIcon ? "101" : "other") << " cursor "
         << (cursor == nullptr ? "none" : cursor == LoadCursorW(nullptr, IDC_ARROW) ? "arrow" : "other")
         << " brush " << GetClassLongPtrW(topLevel, GCLP_HBRBACKGROUND);
    record(line.str());
}

// Writes down every CoUninitialize of the thread that made the engine, with the apartment
// references left, from the engine's creation on. (Wine's input-method support holds an
// apartment reference of its own while the thread has windows, so the apartment alone does
// not tell when the host let go of COM.)
class UninitializeSpy final : public IInitializeSpy {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override
    {
        if (id == IID_IUnknown || id == IID_IInitializeSpy) {
            *object = static_cast<IInitializeSpy*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Fixed counts, because the spy is a static object that COM must never free.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE PreInitialize(DWORD, DWORD) override { return S_OK; }
    // Returns the caller's result unchanged, so CoInitializeEx reports what it would have without
    // the spy.
    HRESULT STDMETHODCALLTYPE PostInitialize(HRESULT result, DWORD, DWORD) override { return result; }
    HRESULT STDMETHODCALLTYPE PreUninitialize(DWORD) override { return S_OK; }
    // `references` is the apartment's count left after this call; 0 means the apartment was torn
    // down.
    HRESULT STDMETHODCALLTYPE PostUninitialize(DWORD references) override
    {
        record("com-uninitialised " + std::to_string(references));
        return S_OK;
    }
};

// CoRegisterInitializeSpy watches only the calling thread, and the static flag limits registration
// to the first thread that gets here. A failed registration leaves the flag false, so a later call
// tries again. The cookie is dropped, so the spy is never revoked.
void watchUninitialize()
{
    static UninitializeSpy spy;
    static bool registered = false;
    if (!registered) {
        ULARGE_INTEGER cookie{};
        registered = SUCCEEDED(CoRegisterInitializeSpy(&spy, &cookie));
    }
}

int visibleFlag(HWND window)
{
    return IsWindowVisible(window) ? 1 : 0;
}

// Shared by WM_PAINT and drawFrame, so a repaint after the window is uncovered shows the same
// frame number.
void paint(HWND window, HDC dc, int frame)
{
    RECT rect{};
    GetClientRect(window, &rect);
    HBRUSH brush = CreateSolidBrush(RGB(0x3F, 0x51, 0xB5));
    FillRect(dc, &rect, brush);
    DeleteObject(brush);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(0xFF, 0xFF, 0xFF));
    const std::wstring text = L"Test engine: frame " + std::to_wstring(frame);
    DrawTextW(dc, text.c_str(), -1, &rect, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
}

// Paints the next frame straight away through GetDC and logs "frame N visible". It then fires the
// pending frame callback once. The callback is cleared before it is called, so it cannot fire
// twice, and any callback it sets anew is kept. The second visibility entry shows whether the host
// revealed its window from inside the callback.
void drawFrame(VelmoraViewController* controller)
{
    VelmoraView* view = controller->view;
    ++view->frames;
    if (HDC dc = GetDC(view->window)) {
        paint(view->window, dc, view->frames);
        ReleaseDC(view->window, dc);
    }
    const HWND topLevel = topLevelOf(view);
    record("frame " + std::to_string(view->frames) + " " + std::to_string(visibleFlag(topLevel)));

    VelmoraEngine* engine = controller->engine;
    if (engine == nullptr || engine->nextFrame == nullptr) {
        return;
    }
    const VelmoraFrameCallback callback = engine->nextFrame;
    engine->nextFrame = nullptr;
    callback(engine->nextFrameUserData);
    record("revealed " + std::to_string(visibleFlag(topLevel)));
    // When both capture and close-after-reveal are set, the close is posted from the kCapture
    // handler after the capture, not here.
    if (!controller->capturePath.empty()) {
        // On a later turn, once the shown window has painted.
        PostMessageW(view->window, kCapture, 0, 0);
    } else if (controller->closeAfterReveal) {
        PostMessageW(topLevel, WM_CLOSE, 0, 0);
    }
}

// The top-level window as the screen shows it, title bar included, as a 32-bit BMP file.
void capture(const VelmoraViewController* controller)
{
    const HWND topLevel = topLevelOf(controller->view);
    // Forces the frame and all children to paint synchronously so the screen is current before the
    // copy.
    RedrawWindow(topLevel, nullptr, nullptr, RDW_INVALIDATE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
    RECT rect{};
    GetWindowRect(topLevel, &rect);
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ previous = SelectObject(memory, bitmap);
    // This copies whatever the screen shows at the window's rectangle, so any window covering it
    // appears in the picture too.
    BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    // GetDIBits needs the bitmap not to be selected into a device context, so it is deselected
    // first.
    SelectObject(memory, previous);

    BITMAPINFOHEADER info{};
    info.biSize = sizeof(info);
    info.biWidth = width;
    info.biHeight = -height; // top-down
    info.biPlanes = 1;
    info.biBitCount = 32;
    info.biCompression = BI_RGB;
    // 32-bit rows need no padding, so the size is just width × height × 4; 800 × 600 gives
    // 1,920,000 bytes.
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 4);
    GetDIBits(memory, bitmap, 0, height, pixels.data(), reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
    // GDI leaves the alpha bytes at zero; the picture is opaque.
    for (std::size_t i = 3; i < pixels.size(); i += 4) {
        pixels[i] = 0xFF;
    }
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);

    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42; // "BM"
    // Pixels start right after the two headers: 14 + 40 = 54 bytes.
    file.bfOffBits = sizeof(file) + sizeof(info);
    file.bfSize = static_cast<DWORD>(file.bfOffBits + pixels.size());
    if (FILE* out = std::fopen(controller->capturePath.c_str(), "wb")) {
        std::fwrite(&file, sizeof(file), 1, out);
        std::fwrite(&info, sizeof(info), 1, out);
        std::fwrite(pixels.data(), 1, pixels.size(), out);
        std::fclose(out);
        record("captured");
    }
}

// The controller comes from GWLP_USERDATA. It is null while CreateWindowExW runs and after destroy
// clears it, so private messages arriving then do nothing.
LRESULT CALLBACK viewProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    auto* controller = reinterpret_cast<VelmoraViewController*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case kDrawFrame:
        if (controller != nullptr) {
            drawFrame(controller);
        }
        return 0;
    case kCapture:
        if (controller != nullptr) {
            capture(controller);
            if (controller->closeAfterReveal) {
                PostMessageW(topLevelOf(controller->view), WM_CLOSE, 0, 0);
            }
        }
        return 0;
    case kRunEntry:
        // The application's entry, which fails when told to.
        if (controller != nullptr && controller->engine != nullptr && controller->engine->failure != nullptr) {
            record("entry-failed");
            // The host receives this fixed message through its failure callback.
            controller->engine->failure(controller->engine->failureUserData, "test engine: the entry failed");
        }
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(window, &ps);
        paint(window, dc, controller != nullptr ? controller->view->frames : 0);
        EndPaint(window, &ps);
        return 0;
    }
    // The first time the parent is no longer the holder, the host has taken the view. The log then
    // records whether the parent is the top-level window, the client size, the outer rectangle and
    // the class details. Breaking out of the switch still runs DefWindowProcW, so WM_SIZE and
    // WM_MOVE follow as usual.
    case WM_WINDOWPOSCHANGED:
        if (controller != nullptr && !controller->view->attachedReported
            && GetParent(window) != controller->view->holder) {
            controller->view->attachedReported = true;
            const HWND topLevel = topLevelOf(controller->view);
            RECT client{};
            GetClientRect(window, &client);
            RECT outer{};
            GetWindowRect(topLevel, &outer);
            std::ostringstream line;
            line << "attached " << (GetParent(window) == topLevel ? 1 : 0) << " " << client.right << " "
                 << client.bottom << " " << outer.left << "," << outer.top << "," << outer.right << ","
                 << outer.bottom;
            record(line.str());
            recordTopLevel(topLevel);
        }
        break;
    default:
        break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// Registers both classes once per process. The holder class uses DefWindowProcW directly because
// the holder only parents the view.
void registerClasses()
{
    static bool registered = false;
    if (registered) {
        return;
    }
    WNDCLASSW viewClass{};
    viewClass.lpfnWndProc = viewProcedure;
    viewClass.hInstance = GetModuleHandleW(nullptr);
    viewClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    viewClass.lpszClassName = kViewClass;
    RegisterClassW(&viewClass);
    WNDCLASSW holderClass{};
    holderClass.lpfnWndProc = DefWindowProcW;
    holderClass.hInstance = GetModuleHandleW(nullptr);
    holderClass.lpszClassName = kHolderClass;
    RegisterClassW(&holderClass);
    registered = true;
}

// Splits VELMORA_TEST_ENGINE on ';' and drops empty items. "a;;b;" gives {"a", "b"}: the empty
// item between the semicolons and the empty one after the last are skipped, and then the npos
// branch stops the loop.
std::vector<std::string> instructions()
{
    std::vector<std::string> result;
    std::string all = environment("VELMORA_TEST_ENGINE");
    std::size_t start = 0;
    while (start <= all.size()) {
        const std::size_t end = all.find(';', start);
        std::string item = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!item.empty()) {
            result.push_back(item);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return result;
}

void recordConsole()
{
    DWORD processes[64];
    // A detached process has no console, so the count is 0 and the entry reads "console -".
    const DWORD count = GetConsoleProcessList(processes, 64);
    std::string list;
    for (DWORD i = 0; i < count && i < 64; ++i) {
        if (!list.empty()) {
            list += ",";
        }
        list += std::to_string(processes[i]);
    }
    record("console " + (list.empty() ? std::string("-") : list));
}

} // namespace

extern "C" {

// At the end of the process, on the thread that ends it: whether COM was left initialised.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    // Logs the apartment of the thread that ends the process, showing whether COM was left
    // initialised.
    if (reason == DLL_PROCESS_DETACH) {
        record("unloaded " + apartment());
    }
    return TRUE;
}

VELMORA_TEST_ENGINE_API void velmora_test_engine_record(const char* line)
{
    record(line);
}

VELMORA_TEST_ENGINE_API const char* velmora_test_engine_registrar_name(const void* registrar)
{
    // A null registrar is logged as "-".
    return registrar != nullptr ? static_cast<const VelmoraPluginRegistrar*>(registrar)->name.c_str() : "-";
}

// Logs the arguments, the apartment and the console, and starts watching CoUninitialize, before
// reading the instructions. "fail=controller" returns null before any engine or view exists.
// "fail=engine" and "fail=view" leave that member null and set `error`; when both are given, the
// view's message wins. `failing` reads the environment again for each check.
VelmoraViewController* velmora_view_controller_create(int32_t width, int32_t height, const VelmoraEngineProject* project)
{
    {
        std::ostringstream line;
        line << "create " << width << " " << height << " " << project->assets_path << " "
             << (project->entry_point != nullptr && *project->entry_point != '\0' ? project->entry_point : "-") << " "
             << project->entry_point_argc;
        record(line.str());
        // Each argument is written as hex, so non-ASCII bytes show exactly in the log.
        for (int i = 0; i < project->entry_point_argc; ++i) {
            record("arg " + hex(project->entry_point_argv[i]));
        }
        record(std::string("project-files ") + project->icu_data_path + " " + project->app_library_path);
    }
    record("apartment " + apartment());
    watchUninitialize();
    recordConsole();

    auto* controller = new VelmoraViewController;
    bool earlyFrame = false;
    bool failEntry = false;
    for (const std::string& item : instructions()) {
        if (item == "fail=controller") {
            delete controller;
            return nullptr;
        }
        if (item == "early-frame") {
            earlyFrame = true;
        } else if (item == "fail-entry") {
            failEntry = true;
        } else if (item == "close-after-reveal") {
            controller->closeAfterReveal = true;
        } else if (item.rfind("capture=", 0) == 0) {
            controller->capturePath = item.substr(8);
        } else if (item.rfind("handle=", 0) == 0) {
            // The form is "handle=MESSAGE[:RESULT]": "handle=16:5" handles message 16 with result
            // 5. Without a colon the result stays 0, and text that is not a number parses as 0.
            const std::string value = item.substr(7);
            const std::size_t colon = value.find(':');
            controller->handledMessage = static_cast<UINT>(std::strtoul(value.substr(0, colon).c_str(), nullptr, 10));
            if (colon != std::string::npos) {
                controller->handledResult = std::strtoll(value.substr(colon + 1).c_str(), nullptr, 10);
            }
        }
    }
    const auto failing = [&](const char* what) {
        for (const std::string& item : instructions()) {
            if (item == std::string("fail=") + what) {
                return true;
            }
        }
        return false;
    };
    if (failing("engine")) {
        controller->error = "test engine: told to fail the engine";
    } else {
        controller->engine = new VelmoraEngine;
    }
    if (failing("view")) {
        controller->error = "test engine: told to fail the view";
    } else {
        registerClasses();
        auto* view = new VelmoraView;
        // The holder has no WS_VISIBLE, so it stays hidden; the view is a visible child filling it
        // at width × height.
        view->holder = CreateWindowExW(0, kHolderClass, L"", WS_OVERLAPPEDWINDOW, 0, 0, width, height, nullptr,
                                       nullptr, GetModuleHandleW(nullptr), nullptr);
        view->window = CreateWindowExW(0, kViewClass, L"", WS_CHILD | WS_VISIBLE, 0, 0, width, height, view->holder,
                                       nullptr, GetModuleHandleW(nullptr), nullptr);
        // Set before returning, so every posted message finds the controller; messages sent during
        // CreateWindowExW itself see null.
        SetWindowLongPtrW(view->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(controller));
        controller->view = view;
        if (failEntry) {
            // Posted messages are handled in order, so without "early-frame" the entry fails
            // before frame 1 is drawn.
            PostMessageW(view->window, kRunEntry, 0, 0);
        }
        if (earlyFrame) {
            // "early-frame" draws synchronously inside create, before the host can have set a
            // frame callback.
            drawFrame(controller);
        } else {
            PostMessageW(view->window, kDrawFrame, 0, 0);
        }
    }
    current = controller;
    return controller;
}

void velmora_view_controller_destroy(VelmoraViewController* controller)
{
    if (controller == nullptr) {
        return;
    }
    MSG quit;
    // PM_NOREMOVE only looks for a pending WM_QUIT and leaves it in the queue for the host.
    const bool quitPosted = PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE) != 0;
    record("destroy " + std::to_string(quitPosted ? 1 : 0) + " " + apartment());
    if (VelmoraView* view = controller->view) {
        if (IsWindow(view->window)) {
            // The user data is cleared before DestroyWindow so messages sent during destruction
            // cannot reach the controller about to be freed. IsWindow is checked because the view
            // may already have been destroyed along with its parent.
            SetWindowLongPtrW(view->window, GWLP_USERDATA, 0);
            DestroyWindow(view->window);
        }
        DestroyWindow(view->holder);
        delete view;
    }
    if (VelmoraEngine* engine = controller->engine) {
        for (VelmoraPluginRegistrar* registrar : engine->registrars) {
            delete registrar;
        }
        delete engine;
    }
    if (current == controller) {
        current = nullptr;
    }
    delete controller;
}

VelmoraEngine* velmora_view_controller_get_engine(VelmoraViewController* controller)
{
    return controller->engine;
}

VelmoraView* velmora_view_controller_get_view(VelmoraViewController* controller)
{
    return controller->view;
}

const char* velmora_view_controller_get_error(VelmoraViewController* controller)
{
    return controller->error.empty() ? nullptr : controller->error.c_str();
}

void velmora_view_controller_force_redraw(VelmoraViewController* controller)
{
    record("redraw");
    if (controller->view != nullptr) {
        PostMessageW(controller->view->window, kDrawFrame, 0, 0);
    }
}

bool velmora_view_controller_handle_top_level_window_proc(VelmoraViewController* controller, intptr_t,
                                                          uint32_t message, intptr_t, intptr_t, intptr_t* result)
{
    // A message counts as handled only when a "handle=" instruction named it.
    const bool handled = controller->handledMessage && *controller->handledMessage == message;
    // WM_FONTCHANGE and WM_CLOSE are logged whenever offered, so tests can see the host forwarded
    // them. Returning false leaves them to the host.
    if (message == WM_FONTCHANGE || message == WM_CLOSE || handled) {
        record("offered " + std::to_string(message));
    }
    if (!handled) {
        return false;
    }
    record("handled " + std::to_string(message) + " " + std::to_string(controller->handledResult));
    if (result != nullptr) {
        *result = controller->handledResult;
    }
    return true;
}

intptr_t velmora_view_get_native_window(VelmoraView* view)
{
    return reinterpret_cast<intptr_t>(view->window);
}

// One registrar per plug-in name, created on first request and returned again on later requests;
// the engine owns it.
VelmoraPluginRegistrar* velmora_engine_get_registrar_for_plugin(VelmoraEngine* engine, const char* plugin_name)
{
    record(std::string("registrar ") + plugin_name);
    for (VelmoraPluginRegistrar* registrar : engine->registrars) {
        if (registrar->name == plugin_name) {
            return registrar;
        }
    }
    auto* registrar = new VelmoraPluginRegistrar{plugin_name};
    engine->registrars.push_back(registrar);
    return registrar;
}

void velmora_engine_reload_system_fonts(VelmoraEngine*)
{
    record("fonts-reloaded");
}

void velmora_engine_set_next_frame_callback(VelmoraEngine* engine, VelmoraFrameCallback callback, void* user_data)
{
    record("callback-set");
    engine->nextFrame = callback;
    engine->nextFrameUserData = user_data;
}

void velmora_engine_set_failure_callback(VelmoraEngine* engine, VelmoraFailureCallback callback, void* user_data)
{
    record("failure-callback-set");
    engine->failure = callback;
    engine->failureUserData = user_data;
}

uint32_t velmora_monitor_get_dpi(intptr_t monitor)
{
    UINT x = 96;
    UINT y = 96;
    // Only the horizontal effective DPI is returned; on failure the result is 96.
    if (FAILED(GetDpiForMonitor(reinterpret_cast<HMONITOR>(monitor), MDT_EFFECTIVE_DPI, &x, &y))) {
        x = 96;
    }
    record("dpi " + std::to_string(x));
    return x;
}

void velmora_engine_resync_output_streams(void)
{
    record("streams-resynchronised");
}

} // extern "C"
