#pragma once

// The host's top-level window: registration of its window class, creation scaled to the
// monitor's DPI, a title bar that follows the user's light or dark application theme, one
// child window as the whole content, and quit-on-close. Used from the process's first
// thread only.

#include <windows.h>

#include <cstdint>
#include <string>

namespace velmora {

// Logical pixels (96 per inch).
struct WindowOrigin {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

struct WindowExtent {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// The name under which the window class is registered.
inline constexpr wchar_t kWindowClassName[] = L"VELMORA_CLIENT_WINDOW";

class Win32Window {
public:
    Win32Window();
    // The overrides of a derived class are gone by the time this runs: the base onClosing
    // is the one closeWindow calls here.
    virtual ~Win32Window();

    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    // Creates the window, hidden, at the origin and outer size scaled by the DPI of the
    // monitor nearest to the unscaled origin, themes its title bar and runs onOpened.
    // False when no window could be made or onOpened gave false.
    bool openWindow(const std::wstring& title, WindowOrigin origin, WindowExtent extent);
    // onClosing, then the window is destroyed; the window class goes with the last object.
    void closeWindow();

    RECT clientRect() const;
    // Makes the given window the only content: a child filling the client area, focused.
    void attachContent(HWND content);
    void setQuitWhenClosed(bool quitWhenClosed);
    // Shows the window; gives whether it was visible before.
    bool reveal();

    // The window while it exists, none otherwise.
    HWND windowHandle() const { return _windowHandle; }
    HWND contentHandle() const { return _contentHandle; }

    // Number of Win32Window objects alive in the process.
    static std::int32_t activeWindowCount();

    static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

protected:
    // Every message of the window from WM_NCCREATE on (that one excluded).
    virtual LRESULT onWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    // Runs once the window exists; true when it is ready.
    virtual bool onOpened();
    // Runs whenever the window is being closed.
    virtual void onClosing();

private:
    bool _quitWhenClosed = false;
    HWND _windowHandle = nullptr;
    HWND _contentHandle = nullptr;
};

// Dark title bar when "AppsUseLightTheme" is 0, light for any other number; a missing value
// or one that is not a DWORD leaves the title bar as it is.
void applyTitleBarTheme(HWND window);

} // namespace velmora
