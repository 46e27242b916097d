/*
 * Gives each object one top-level window: it registers a shared window class on demand, creates
 * the window hidden at a position and size scaled by the nearest monitor's DPI, and routes its
 * messages through windowProcedure to the virtual onWindowMessage. The object pointer travels as
 * the creation parameter and is kept in the window's user data from WM_NCCREATE on. A module-wide
 * count of live objects decides when closeWindow unregisters the class. Derived classes hook in
 * through onOpened after creation and onClosing before each destroy.
 */
#include "host/windows/win32_window.h"

#include "engine/velmora_engine.h"
#include "host/windows/win32_calls.h"

namespace velmora {

namespace {

// The icon group of the executable's resources.
constexpr WORD kIconResourceId = 101;

// DWMWA_USE_IMMERSIVE_DARK_MODE (Windows 10 20H1 and later).
constexpr DWORD kUseImmersiveDarkMode = 20;

constexpr wchar_t kPersonalizeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t kAppsUseLightTheme[] = L"AppsUseLightTheme";

// Live Win32Window objects: the constructor adds one, the destructor removes one, and closeWindow
// unregisters the class when it is zero.
std::int32_t activeWindows = 0;

// Whether the window class is registered; made on first use and never destroyed, so it is
// still there when the last window object goes at the end of the process.
class WindowClassKeeper {
public:
    static WindowClassKeeper& instance()
    {
        // Allocated and never deleted, so no static destructor runs at process exit; unregister
        // resets the flag, so a later ensureRegistered registers again.
        static auto* keeper = new WindowClassKeeper;
        return *keeper;
    }

    void ensureRegistered()
    {
        if (_classRegistered) {
            return;
        }
        WNDCLASSW windowClass{};
        windowClass.style = CS_HREDRAW | CS_VREDRAW;
        windowClass.lpfnWndProc = Win32Window::windowProcedure;
        windowClass.cbClsExtra = 0;
        windowClass.cbWndExtra = 0;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.hIcon = LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(kIconResourceId));
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        windowClass.hbrBackground = nullptr;
        windowClass.lpszMenuName = nullptr;
        windowClass.lpszClassName = kWindowClassName;
        // A failure shows as a failed CreateWindowExW.
        RegisterClassW(&windowClass);
        _classRegistered = true;
    }

    void unregister()
    {
        UnregisterClassW(kWindowClassName, nullptr);
        _classRegistered = false;
    }

private:
    WindowClassKeeper() = default;

    bool _classRegistered = false;
};

// Asks the system to scale the non-client area (title bar, borders) with the DPI, where it
// can; systems without the call skip it.
void enableNonClientDpiScaling(HWND window)
{
    const Win32Calls& calls = win32Calls();
    HMODULE user32 = calls.loadLibraryA("User32.dll");
    if (user32 == nullptr) {
        return;
    }
    using EnableNonClientDpiScalingFunction = BOOL(WINAPI*)(HWND);
    if (FARPROC found = calls.getProcAddress(user32, "EnableNonClientDpiScaling")) {
        // Going through void* converts FARPROC into the exact function-pointer type.
        auto enable = reinterpret_cast<EnableNonClientDpiScalingFunction>(reinterpret_cast<void*>(found));
        enable(window);
    }
    // Drops only the reference that loadLibraryA took above.
    calls.freeLibrary(user32);
}

std::int32_t scaled(std::int32_t logical, double scale)
{
    // Truncates toward zero: at 120 DPI the scale is 1.25, so an origin of 10 gives 12 (12.5 cut)
    // and a width of 1280 gives 1600.
    return static_cast<std::int32_t>(logical * scale);
}

} // namespace

Win32Window::Win32Window()
{
    ++activeWindows;
}

Win32Window::~Win32Window()
{
    // Decremented before closeWindow, so the last object's close sees zero and unregisters the
    // class.
    --activeWindows;
    closeWindow();
}

std::int32_t Win32Window::activeWindowCount()
{
    return activeWindows;
}

bool Win32Window::openWindow(const std::wstring& title, WindowOrigin origin, WindowExtent extent)
{
    closeWindow();
    WindowClassKeeper::instance().ensureRegistered();

    HMONITOR monitor = MonitorFromPoint(POINT{origin.x, origin.y}, MONITOR_DEFAULTTONEAREST);
    // Divides the monitor's DPI by 96, the logical unit, so a 96-DPI monitor gives a scale of 1.
    const double scale = velmora_monitor_get_dpi(reinterpret_cast<intptr_t>(monitor)) / 96.0;

    // Without WS_VISIBLE the window stays hidden until reveal; passing this lets windowProcedure
    // bind the object at WM_NCCREATE.
    HWND window = CreateWindowExW(0, kWindowClassName, title.c_str(), WS_OVERLAPPEDWINDOW,
                                  scaled(origin.x, scale), scaled(origin.y, scale),
                                  scaled(extent.width, scale), scaled(extent.height, scale),
                                  nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (window == nullptr) {
        return false;
    }
    applyTitleBarTheme(window);
    // On false the window still exists; it goes with the next closeWindow or the destructor.
    return onOpened();
}

void Win32Window::closeWindow()
{
    // Runs on every call, even when no window exists, so overrides must tolerate being called
    // repeatedly.
    onClosing();
    if (_windowHandle != nullptr) {
        DestroyWindow(_windowHandle);
        _windowHandle = nullptr;
    }
    if (activeWindows == 0) {
        WindowClassKeeper::instance().unregister();
    }
}

RECT Win32Window::clientRect() const
{
    RECT rect{};
    // With no window, GetClientRect fails and the rectangle stays all zero.
    GetClientRect(_windowHandle, &rect);
    return rect;
}

void Win32Window::attachContent(HWND content)
{
    _contentHandle = content;
    SetParent(content, _windowHandle);
    const RECT rect = clientRect();
    MoveWindow(content, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, TRUE);
    SetFocus(content);
}

void Win32Window::setQuitWhenClosed(bool quitWhenClosed)
{
    _quitWhenClosed = quitWhenClosed;
}

bool Win32Window::reveal()
{
    // ShowWindow gives nonzero when the window was already visible.
    return ShowWindow(_windowHandle, SW_SHOWNORMAL) != 0;
}

LRESULT CALLBACK Win32Window::windowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // Messages before WM_NCCREATE find no object in the user data and go to DefWindowProcW below.
    if (message == WM_NCCREATE) {
        const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        auto* self = static_cast<Win32Window*>(creation->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        enableNonClientDpiScaling(window);
        self->_windowHandle = window;
        return DefWindowProcW(window, message, wparam, lparam);
    }
    if (auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
        return self->onWindowMessage(window, message, wparam, lparam);
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::onWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_DESTROY:
        // Cleared first, so the nested closeWindow skips DestroyWindow for a window that is
        // already being destroyed; when DestroyWindow came from closeWindow, this only repeats
        // onClosing.
        _windowHandle = nullptr;
        closeWindow();
        if (_quitWhenClosed) {
            // Exit code 0, which wWinMain returns after a close.
            PostQuitMessage(0);
        }
        return 0;
    case WM_DPICHANGED: {
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        // Takes the position and size the system suggests for the new DPI.
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_SIZE:
        if (_contentHandle != nullptr) {
            const RECT rect = clientRect();
            MoveWindow(_contentHandle, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, TRUE);
        }
        return 0;
    case WM_ACTIVATE:
        if (_contentHandle != nullptr) {
            SetFocus(_contentHandle);
        }
        return 0;
    case WM_DWMCOLORIZATIONCOLORCHANGED:
        applyTitleBarTheme(window);
        return 0;
    default:
        return DefWindowProcW(_windowHandle, message, wparam, lparam);
    }
}

bool Win32Window::onOpened()
{
    return true;
}

void Win32Window::onClosing() {}

void applyTitleBarTheme(HWND window)
{
    DWORD lightTheme = 0;
    DWORD size = sizeof(lightTheme);
    // RRF_RT_REG_DWORD makes a value of another type fail like a missing one.
    const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, kPersonalizeKey, kAppsUseLightTheme, RRF_RT_REG_DWORD,
                                        nullptr, &lightTheme, &size);
    if (status != ERROR_SUCCESS) {
        return;
    }
    // 0 gives dark; 1 or any other number gives light.
    const BOOL dark = lightTheme == 0 ? TRUE : FALSE;
    win32Calls().dwmSetWindowAttribute(window, kUseImmersiveDarkMode, &dark, sizeof(dark));
}

} // namespace velmora
