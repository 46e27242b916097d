// The top-level window class under Wine: creation, message routing, theme, content and the
// window class's lifetime. Calls Wine only accepts (DwmSetWindowAttribute,
// EnableNonClientDpiScaling) are checked through the host's Win32 call table.

#include "host/windows/win32_window.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

using test::PrintTo;

using test::ScopedRegistryValue;
using test::ScopedWin32Calls;

// The HKEY_CURRENT_USER key whose AppsUseLightTheme value the fixture saves and puts back around
// each test.
constexpr wchar_t kPersonalizeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// Records what reaches the object.
class RecordingWindow : public Win32Window {
public:
    // Every message that reached the object, in order; compared with the hook's record in
    // TheObjectSeesMessagesFromAfterNcCreateOn.
    std::vector<UINT> messages;
    // The SetWindowPos flags of every move or resize, as WM_WINDOWPOSCHANGING carries them.
    std::vector<UINT> positionFlags;
    // Counts of onClosing and onOpened calls.
    int closings = 0;
    int openings = 0;
    // What onOpened returns; false makes openWindow return false even though the window was
    // created.
    bool openResult = true;
    // When set, WM_CREATE returns -1, which makes window creation fail before onOpened can run.
    bool failCreation = false;

    using Win32Window::onWindowMessage;

protected:
    LRESULT onWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override
    {
        messages.push_back(message);
        if (message == WM_WINDOWPOSCHANGING) {
            // For WM_WINDOWPOSCHANGING, lparam points at the WINDOWPOS of the pending change.
            positionFlags.push_back(reinterpret_cast<const WINDOWPOS*>(lparam)->flags);
        }
        if (message == WM_CREATE && failCreation) {
            return -1;
        }
        // Recorded messages still go to the base class, so the window behaves as the real one
        // would.
        return Win32Window::onWindowMessage(window, message, wparam, lparam);
    }
    bool onOpened() override
    {
        ++openings;
        return openResult;
    }
    void onClosing() override { ++closings; }
};

// Every test window has the same title and origin (10,10); the default extent is 320 by 200.
bool open(Win32Window& window, WindowExtent extent = {320, 200})
{
    return window.openWindow(L"test window", WindowOrigin{10, 10}, extent);
}

bool classRegistered()
{
    WNDCLASSW info{};
    // The class is looked up in this executable's instance; a nonzero result means it is still
    // registered.
    return GetClassInfoW(GetModuleHandleW(nullptr), kWindowClassName, &info) != 0;
}

// --- the recording seam ---------------------------------------------------------------

struct DwmCall {
    HWND window;
    DWORD attribute;
    DWORD size;
    // The BOOL passed, or -1 when the size was not that of a BOOL.
    BOOL value;
};
// Cleared in the fixture's SetUp, so each test sees only its own calls.
std::vector<DwmCall> dwmCalls;

HRESULT WINAPI recordDwmSetWindowAttribute(HWND window, DWORD attribute, LPCVOID value, DWORD size)
{
    // Records the call and reports success without changing the window.
    dwmCalls.push_back({window, attribute, size, size == sizeof(BOOL) ? *static_cast<const BOOL*>(value) : -1});
    return S_OK;
}

struct LibraryRecord {
    std::vector<std::string> loaded;
    std::vector<std::string> lookedUp;
    int freed = 0;
    std::vector<HWND> scaled;
    // loads and hasFunction steer the fakes below; each test sets them before opening a window.
    bool loads = true;
    bool hasFunction = true;
};
LibraryRecord library;
// A handle value that the fakes only compare against; it is never used as a real module.
HMODULE const kFakeUser32 = reinterpret_cast<HMODULE>(0x5000);

HMODULE WINAPI recordLoadLibrary(LPCSTR name)
{
    library.loaded.push_back(name);
    // Returns the fake handle, or null when the test asks for the load to fail.
    return library.loads ? kFakeUser32 : nullptr;
}

BOOL WINAPI recordEnableNonClientDpiScaling(HWND window)
{
    library.scaled.push_back(window);
    return TRUE;
}

FARPROC WINAPI recordGetProcAddress(HMODULE module, LPCSTR name)
{
    library.lookedUp.push_back(name);
    // Only the fake handle, with hasFunction set and this exact name, yields the function; every
    // other lookup gets null.
    if (module != kFakeUser32 || !library.hasFunction || std::string(name) != "EnableNonClientDpiScaling") {
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&recordEnableNonClientDpiScaling));
}

BOOL WINAPI recordFreeLibrary(HMODULE module)
{
    // Only frees of the fake handle are counted.
    if (module == kFakeUser32) {
        ++library.freed;
    }
    return TRUE;
}

Win32Calls recordingCalls()
{
    // Starts from the real table, so every call not replaced here still goes to the system.
    Win32Calls calls = realWin32Calls();
    calls.dwmSetWindowAttribute = recordDwmSetWindowAttribute;
    calls.loadLibraryA = recordLoadLibrary;
    calls.getProcAddress = recordGetProcAddress;
    calls.freeLibrary = recordFreeLibrary;
    return calls;
}

class Win32WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dwmCalls.clear();
        library = {};
    }
    // Dispatches what a test left in the queue, so it cannot reach the next test.
    void TearDown() override { test::pumpWaitingMessages(); }

    // Declared first, so it is destroyed after theme: the registry value is put back while the
    // recording table is still installed.
    ScopedWin32Calls calls{recordingCalls()};
    ScopedRegistryValue theme{kPersonalizeKey, L"AppsUseLightTheme"};
};

// --- theme ----------------------------------------------------------------------------

struct ThemeCase {
    const char* name;
    std::optional<DWORD> dword;
    std::optional<std::wstring> text;
    // The expected BOOL of the single attribute call.
    std::optional<BOOL> darkTitleBar; // none: the attribute is not set
};

class TitleBarThemeTest : public Win32WindowTest, public ::testing::WithParamInterface<ThemeCase> {};

// Each case first sets the value as a DWORD, as text, or removes it; then one window is opened and
// the attribute calls are checked.
TEST_P(TitleBarThemeTest, FollowsAppsUseLightTheme)
{
    const ThemeCase& c = GetParam();
    if (c.dword) {
        theme.setDword(*c.dword);
    } else if (c.text) {
        theme.setText(*c.text);
    } else {
        theme.remove();
    }
    RecordingWindow window;
    ASSERT_TRUE(open(window));

    if (!c.darkTitleBar) {
        EXPECT_TRUE(dwmCalls.empty());
        return;
    }
    // Exactly one call, for the new window, with a BOOL-sized value.
    ASSERT_EQ(dwmCalls.size(), 1u);
    EXPECT_EQ(dwmCalls[0].window, window.windowHandle());
    EXPECT_EQ(dwmCalls[0].attribute, 20u);
    EXPECT_EQ(dwmCalls[0].size, sizeof(BOOL));
    EXPECT_EQ(dwmCalls[0].value, *c.darkTitleBar);
}

// 0 gives TRUE (dark); 1 and 7 give FALSE; a missing value or the REG_SZ text "0" gives no call.
INSTANTIATE_TEST_SUITE_P(
    Values, TitleBarThemeTest,
    ::testing::Values(ThemeCase{"zero_is_dark", DWORD{0}, std::nullopt, TRUE},
                      ThemeCase{"one_is_light", DWORD{1}, std::nullopt, FALSE},
                      ThemeCase{"other_number_is_light", DWORD{7}, std::nullopt, FALSE},
                      ThemeCase{"missing_leaves_it", std::nullopt, std::nullopt, std::nullopt},
                      ThemeCase{"text_leaves_it", std::nullopt, std::wstring(L"0"), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Opening under 1 gives the first call (FALSE), the message under 0 gives the second (TRUE), and
// the message after removal adds none, so exactly two calls are recorded.
TEST_F(Win32WindowTest, ColourisationChangeAppliesTheSettingAgain)
{
    theme.setDword(1);
    RecordingWindow window;
    ASSERT_TRUE(open(window));
    theme.setDword(0);
    SendMessageW(window.windowHandle(), WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
    theme.remove();
    SendMessageW(window.windowHandle(), WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);

    ASSERT_EQ(dwmCalls.size(), 2u);
    EXPECT_EQ(dwmCalls[0].value, FALSE);
    EXPECT_EQ(dwmCalls[1].value, TRUE);
    EXPECT_EQ(dwmCalls[1].window, window.windowHandle());
}

// --- non-client DPI scaling -----------------------------------------------------------

struct ScalingCase {
    const char* name;
    bool loads;
    bool hasFunction;
    bool scaled;
    int freed;
};

class NonClientScalingTest : public Win32WindowTest, public ::testing::WithParamInterface<ScalingCase> {};

// User32.dll is always asked for once; it is freed once when the load succeeded, and the window is
// scaled only when the function was found.
TEST_P(NonClientScalingTest, AskedForWhereTheSystemHasIt)
{
    const ScalingCase& c = GetParam();
    library.loads = c.loads;
    library.hasFunction = c.hasFunction;
    RecordingWindow window;
    ASSERT_TRUE(open(window));

    // One load per opening, also when the load fails.
    EXPECT_EQ(library.loaded, std::vector<std::string>{"User32.dll"});
    EXPECT_EQ(library.freed, c.freed);
    if (c.scaled) {
        EXPECT_EQ(library.scaled, std::vector<HWND>{window.windowHandle()});
    } else {
        EXPECT_TRUE(library.scaled.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Values, NonClientScalingTest,
                         ::testing::Values(ScalingCase{"present", true, true, true, 1},
                                           ScalingCase{"missing_function", true, false, false, 1},
                                           ScalingCase{"library_not_loading", false, false, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- message routing ------------------------------------------------------------------

std::vector<std::pair<HWND, UINT>> hooked;

// Records only messages sent to windows of the host's class, then passes the hook on.
LRESULT CALLBACK recordSentMessage(int code, WPARAM wparam, LPARAM lparam)
{
    if (code == HC_ACTION) {
        const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lparam);
        wchar_t name[64] = {};
        GetClassNameW(sent->hwnd, name, 64);
        if (std::wstring(name) == kWindowClassName) {
            hooked.emplace_back(sent->hwnd, sent->message);
        }
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

TEST_F(Win32WindowTest, TheObjectSeesMessagesFromAfterNcCreateOn)
{
    hooked.clear();
    // The hook sees messages sent to windows of this thread, including those before the object is
    // bound.
    HHOOK hook = SetWindowsHookExW(WH_CALLWNDPROC, recordSentMessage, nullptr, GetCurrentThreadId());
    ASSERT_NE(hook, nullptr);
    RecordingWindow window;
    const bool opened = open(window);
    // Removed before the assertion, so an early return cannot leave it installed.
    UnhookWindowsHookEx(hook);
    ASSERT_TRUE(opened);

    std::vector<UINT> sent;
    for (const auto& [target, message] : hooked) {
        if (target == window.windowHandle()) {
            sent.push_back(message);
        }
    }
    auto ncCreate = std::find(sent.begin(), sent.end(), static_cast<UINT>(WM_NCCREATE));
    ASSERT_NE(ncCreate, sent.end());
    // At least WM_GETMINMAXINFO comes before WM_NCCREATE, and goes to DefWindowProcW only.
    EXPECT_NE(ncCreate, sent.begin());
    // Everything after WM_NCCREATE must match the object's record exactly, with nothing missing or
    // added.
    EXPECT_EQ(std::vector<UINT>(ncCreate + 1, sent.end()), window.messages);
}

TEST_F(Win32WindowTest, MessageToAWindowWithoutObjectGoesToTheDefaultHandling)
{
    // A window of another class has no object in its GWLP_USERDATA slot.
    HWND plain = CreateWindowExW(0, L"STATIC", L"plain", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(plain, nullptr);
    // A zero slot means no object, so windowProcedure must fall back to the default handling.
    SetWindowLongPtrW(plain, GWLP_USERDATA, 0);
    // Default handling of WM_SETTEXT returns TRUE and changes the text, checked below.
    EXPECT_EQ(Win32Window::windowProcedure(plain, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"renamed")), TRUE);
    wchar_t text[16] = {};
    GetWindowTextW(plain, text, 16);
    EXPECT_STREQ(text, L"renamed");
    DestroyWindow(plain);
}

// --- lifetime -------------------------------------------------------------------------

TEST_F(Win32WindowTest, OpensHiddenAndRevealShowsIt)
{
    RecordingWindow window;
    ASSERT_TRUE(open(window));
    EXPECT_EQ(window.openings, 1);
    EXPECT_FALSE(IsWindowVisible(window.windowHandle()));
    EXPECT_EQ(GetWindowLongW(window.windowHandle(), GWL_STYLE) & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW);
    // reveal's result follows the visibility before the call: false when hidden, true once it is
    // already shown.
    EXPECT_FALSE(window.reveal());
    EXPECT_TRUE(IsWindowVisible(window.windowHandle()));
    EXPECT_TRUE(window.reveal());
}

struct RevealCase {
    const char* name;
    // Minimised without activation and then hidden, so the window is iconic but not visible.
    bool minimised; // hidden after it was minimised
};

class RevealTest : public Win32WindowTest, public ::testing::WithParamInterface<RevealCase> {};

// Shown as SW_SHOWNORMAL shows a window: at its normal size and place, and active.
TEST_P(RevealTest, ShowsTheWindowRestoredAndActive)
{
    RecordingWindow window;
    ASSERT_TRUE(open(window));
    HWND other = CreateWindowExW(0, L"STATIC", L"other", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 50, 50, nullptr,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(other, nullptr);
    if (GetParam().minimised) {
        // SW_SHOWMINNOACTIVE keeps the other window active while this one is minimised.
        ShowWindow(window.windowHandle(), SW_SHOWMINNOACTIVE);
        ShowWindow(window.windowHandle(), SW_HIDE);
        ASSERT_TRUE(IsIconic(window.windowHandle()));
    }
    SetForegroundWindow(other);
    ASSERT_EQ(GetActiveWindow(), other);

    EXPECT_FALSE(window.reveal());

    EXPECT_TRUE(IsWindowVisible(window.windowHandle()));
    EXPECT_FALSE(IsIconic(window.windowHandle()));
    EXPECT_FALSE(IsZoomed(window.windowHandle()));
    EXPECT_EQ(GetActiveWindow(), window.windowHandle());
    DestroyWindow(other);
}

INSTANTIATE_TEST_SUITE_P(Values, RevealTest,
                         ::testing::Values(RevealCase{"hidden", false}, RevealCase{"hidden_minimised", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// At 96 DPI the given extent is the outer size: origin (10,10) and 1280 by 720 give the rectangle
// 10,10 to 1290,730.
TEST_F(Win32WindowTest, CreatedAtTheOriginAndOuterSizeAt96Dpi)
{
    RecordingWindow window;
    ASSERT_TRUE(window.openWindow(L"test window", WindowOrigin{10, 10}, WindowExtent{1280, 720}));
    RECT rect{};
    GetWindowRect(window.windowHandle(), &rect);
    EXPECT_EQ(rect.left, 10);
    EXPECT_EQ(rect.top, 10);
    EXPECT_EQ(rect.right - rect.left, 1280);
    EXPECT_EQ(rect.bottom - rect.top, 720);
}

// activeWindowCount counts living objects, opened or not; second never opens and still counts. The
// class is unregistered when the last one goes.
TEST_F(Win32WindowTest, WindowClassLivesAsLongAsAWindowObject)
{
    ASSERT_EQ(Win32Window::activeWindowCount(), 0);
    {
        RecordingWindow first;
        ASSERT_TRUE(open(first));
        {
            RecordingWindow second;
            EXPECT_EQ(Win32Window::activeWindowCount(), 2);
        }
        EXPECT_EQ(Win32Window::activeWindowCount(), 1);
        EXPECT_TRUE(classRegistered());
    }
    EXPECT_EQ(Win32Window::activeWindowCount(), 0);
    EXPECT_FALSE(classRegistered());

    // Registered again at the next opening.
    RecordingWindow again;
    EXPECT_TRUE(open(again));
    EXPECT_TRUE(classRegistered());
}

TEST_F(Win32WindowTest, OpeningAgainClosesTheEarlierWindow)
{
    RecordingWindow window;
    ASSERT_TRUE(open(window));
    HWND first = window.windowHandle();
    // The second openWindow on the same object destroys the first window before making a new one.
    ASSERT_TRUE(open(window));
    EXPECT_FALSE(IsWindow(first));
    EXPECT_TRUE(IsWindow(window.windowHandle()));
    EXPECT_NE(window.windowHandle(), first);
}

TEST_F(Win32WindowTest, FailedCreationOrOpeningGivesFalse)
{
    RecordingWindow refused;
    refused.failCreation = true;
    // Creation refused in WM_CREATE: false, and onOpened never ran.
    EXPECT_FALSE(open(refused));
    EXPECT_EQ(refused.openings, 0);

    RecordingWindow notReady;
    notReady.openResult = false;
    // Created but onOpened returned false: openWindow still returns false, after one onOpened
    // call.
    EXPECT_FALSE(open(notReady));
    EXPECT_EQ(notReady.openings, 1);
}

struct CloseCase {
    const char* name;
    bool quitWhenClosed;
};

class WindowCloseTest : public Win32WindowTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(WindowCloseTest, ClosingDestroysTheWindowAndPostsQuitWhenAsked)
{
    RecordingWindow window;
    ASSERT_TRUE(open(window));
    window.setQuitWhenClosed(GetParam().quitWhenClosed);
    HWND handle = window.windowHandle();
    // Counted from here, so only the closing caused by WM_CLOSE is measured.
    const int closingsBefore = window.closings;

    SendMessageW(handle, WM_CLOSE, 0, 0);

    EXPECT_FALSE(IsWindow(handle));
    EXPECT_EQ(window.windowHandle(), nullptr);
    EXPECT_EQ(window.closings, closingsBefore + 1);
    // The window is gone but its object is alive, so the class stays registered.
    EXPECT_TRUE(classRegistered()); // the object is still alive
    MSG quit;
    // Removed from the queue so a posted WM_QUIT cannot end a later loop.
    const bool quitPosted = PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != 0;
    EXPECT_EQ(quitPosted, GetParam().quitWhenClosed);
    if (quitPosted) {
        EXPECT_EQ(quit.wParam, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Values, WindowCloseTest,
                         ::testing::Values(CloseCase{"quits", true}, CloseCase{"stays", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- content --------------------------------------------------------------------------

class ContentTest : public Win32WindowTest {
protected:
    void SetUp() override
    {
        Win32WindowTest::SetUp();
        // The child is made under a separate hidden holder and only then attached, so
        // attachContent itself has to reparent it.
        ASSERT_TRUE(open(window));
        child = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 5, 5, holder(), nullptr,
                                GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(child, nullptr);
        window.attachContent(child);
    }
    void TearDown() override
    {
        // The child now belongs to the window and goes with it; only the holder is destroyed here.
        DestroyWindow(_holder);
        Win32WindowTest::TearDown();
    }
    HWND holder()
    {
        _holder = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 5, 5, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
        return _holder;
    }
    void expectChildFillsClientArea()
    {
        RECT client = window.clientRect();
        RECT childRect{};
        GetWindowRect(child, &childRect);
        // Maps the child's screen rectangle into the window's client coordinates (two points, one
        // RECT) for comparison with clientRect.
        MapWindowPoints(nullptr, window.windowHandle(), reinterpret_cast<POINT*>(&childRect), 2);
        EXPECT_EQ(childRect.left, client.left);
        EXPECT_EQ(childRect.top, client.top);
        EXPECT_EQ(childRect.right, client.right);
        EXPECT_EQ(childRect.bottom, client.bottom);
    }

    RecordingWindow window;
    HWND child = nullptr;
    HWND _holder = nullptr;
};

TEST_F(ContentTest, ContentBecomesTheFocusedChildFillingTheClientArea)
{
    EXPECT_EQ(GetParent(child), window.windowHandle());
    EXPECT_EQ(window.contentHandle(), child);
    EXPECT_EQ(GetFocus(), child);
    expectChildFillsClientArea();
}

TEST_F(ContentTest, ContentFollowsSizeChanges)
{
    // A resize without move or activation must still make the child follow the new client area.
    SetWindowPos(window.windowHandle(), nullptr, 0, 0, 500, 400, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    expectChildFillsClientArea();
}

TEST_F(ContentTest, DpiChangeAppliesTheSuggestedRectangle)
{
    // At 120 DPI the window must take this outer rectangle exactly, and the message returns 0.
    RECT suggested{40, 50, 640, 530};
    window.positionFlags.clear();
    EXPECT_EQ(SendMessageW(window.windowHandle(), WM_DPICHANGED, MAKEWPARAM(120, 120),
                           reinterpret_cast<LPARAM>(&suggested)),
              0);
    RECT rect{};
    GetWindowRect(window.windowHandle(), &rect);
    EXPECT_EQ(rect.left, 40);
    EXPECT_EQ(rect.top, 50);
    EXPECT_EQ(rect.right, 640);
    EXPECT_EQ(rect.bottom, 530);
    expectChildFillsClientArea();
    // Moved and resized only: neither raised nor activated.
    ASSERT_FALSE(window.positionFlags.empty());
    // The first change carries SWP_NOZORDER and SWP_NOACTIVATE and neither SWP_NOMOVE nor
    // SWP_NOSIZE.
    EXPECT_EQ(window.positionFlags.front() & (SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE | SWP_NOSIZE),
              static_cast<UINT>(SWP_NOZORDER | SWP_NOACTIVATE));
}

TEST_F(ContentTest, ActivationFocusesTheContent)
{
    // Focus is cleared first, so only the activation can give it back to the child.
    SetFocus(nullptr);
    SendMessageW(window.windowHandle(), WM_ACTIVATE, WA_ACTIVE, 0);
    EXPECT_EQ(GetFocus(), child);
}

} // namespace
} // namespace velmora
