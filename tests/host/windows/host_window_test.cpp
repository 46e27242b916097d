// HostWindow in this process against the test engine: the order of the start, the reveal
// on the first frame, the engine's first chance at every message, and the engine's end.

#include "host/windows/host_window.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

using test::PrintTo;

using test::EngineLog;
using test::ScopedEnvironment;

// TearDown drains the messages each test leaves queued, such as WM_QUIT or engine posts, so the
// next test starts with an empty queue.
class HostWindowTest : public ::testing::Test {
protected:
    void TearDown() override { test::pumpWaitingMessages(); }

    // The two arguments show up in the create line as its final count, "- 2". They are logged as
    // UTF-8 hex: "first" becomes 6669727374 and "second" becomes 7365636f6e64.
    static EngineProject project()
    {
        EngineProject result;
        result.dataDirectory = "data";
        result.entrypointArguments = {"first", "second"};
        return result;
    }

    // Opens at 10,10 with extent 640x400 and returns openWindow's result. The failure tests expect
    // false while a window handle may still exist.
    bool open(HostWindow& window)
    {
        return window.openWindow(L"host test", WindowOrigin{10, 10}, WindowExtent{640, 400});
    }

    // The engine's "destroy" lines without the COM apartment, which is this test process's.
    std::vector<std::string> destroyLines() const
    {
        // For example, "destroy 0 mainsta" becomes "destroy 0".
        std::vector<std::string> lines = log.linesStartingWith({"destroy"});
        for (std::string& line : lines) {
            line = line.substr(0, line.rfind(' '));
        }
        return lines;
    }

    // Returns pumpMessagesUntil's result; callers assert on it, so a line that never appears fails
    // the test.
    bool pumpUntilLogged(const std::string& line)
    {
        return test::pumpMessagesUntil([&] { return log.contains(line); });
    }

    EngineLog log;
};

// These words select exactly 15 start lines: one create, ten registrar/register lines (two for
// each of the five plug-ins), then attached, callback-set, failure-callback-set and redraw.
const std::vector<std::string> kStartWords = {"create",       "registrar",            "register", "attached",
                                              "callback-set", "failure-callback-set", "redraw"};

// Builds the beginning of the attached line from the window's client size. It is compared as a
// prefix because the engine's line carries more after it.
std::string attachedPrefix(HWND window)
{
    RECT client{};
    GetClientRect(window, &client);
    return "attached 1 " + std::to_string(client.right) + " " + std::to_string(client.bottom);
}

TEST_F(HostWindowTest, StartsTheEngineRegistersThePluginsInOrderThenAttachesTheView)
{
    HostWindow window(project());
    ASSERT_TRUE(open(window));

    RECT client = window.clientRect();
    // Width and height are taken as differences, so the create line must report the client area's
    // size rather than its corners.
    const std::string size = std::to_string(client.right - client.left) + " " + std::to_string(client.bottom - client.top);
    std::vector<std::string> start = log.linesStartingWith(kStartWords);
    ASSERT_EQ(start.size(), 15u);
    EXPECT_EQ(start[0], "create " + size + " data\\velmora_assets - 2");
    // Elements 1 through 10: each registrar line must directly precede the register line of the
    // same plug-in, in the host's fixed order.
    const std::vector<std::string> registrations(start.begin() + 1, start.begin() + 11);
    EXPECT_EQ(registrations, (std::vector<std::string>{
                                 "registrar velmora_audio_player",
                                 "register audio_player velmora_audio_player",
                                 "registrar velmora_document_database",
                                 "register document_database velmora_document_database",
                                 "registrar velmora_auth",
                                 "register auth velmora_auth",
                                 "registrar velmora_core",
                                 "register core velmora_core",
                                 "registrar velmora_realtime_database",
                                 "register realtime_database velmora_realtime_database"}));
    // rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_EQ(start[11].rfind(attachedPrefix(window.windowHandle()), 0), 0u) << start[11];
    EXPECT_EQ(start[12], "callback-set");
    EXPECT_EQ(start[13], "failure-callback-set");
    EXPECT_EQ(start[14], "redraw");
    EXPECT_EQ(log.linesStartingWith({"arg"}), (std::vector<std::string>{"arg 6669727374", "arg 7365636f6e64"}));
}

struct RevealCase {
    const char* name;
    const wchar_t* instructions;
    // The frame after which the window is shown.
    int revealingFrame;
};

class FirstFrameRevealTest : public HostWindowTest, public ::testing::WithParamInterface<RevealCase> {};

TEST_P(FirstFrameRevealTest, WindowHiddenUntilAFrameAfterTheCallback)
{
    ScopedEnvironment instructions(L"VELMORA_TEST_ENGINE", GetParam().instructions);
    HostWindow window(project());
    ASSERT_TRUE(open(window));
    EXPECT_FALSE(IsWindowVisible(window.windowHandle()));

    ASSERT_TRUE(pumpUntilLogged("revealed 1"));
    EXPECT_TRUE(IsWindowVisible(window.windowHandle()));
    const std::vector<std::string> frames = log.linesStartingWith({"frame", "callback-set", "redraw", "revealed"});
    std::vector<std::string> expected;
    const int revealing = GetParam().revealingFrame;
    // With "early-frame", frame 1 is logged before callback-set and cannot reveal the window, so
    // frame 2, the first after redraw, does. Without it, frame 1 comes after redraw and reveals.
    if (revealing == 2) {
        expected.push_back("frame 1 0");
    }
    expected.insert(expected.end(), {"callback-set", "redraw", "frame " + std::to_string(revealing) + " 0",
                                     "revealed 1"});
    // Only the leading lines are compared, because more frames may follow the reveal.
    ASSERT_GE(frames.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(frames.begin(), frames.begin() + expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(Values, FirstFrameRevealTest,
                         ::testing::Values(RevealCase{"frame_after_callback", L"", 1},
                                           RevealCase{"frame_before_callback", L"early-frame", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostWindowTest, MessageTheEngineHandlesNeverReachesTheBase)
{
    // Asks the test engine to handle WM_DPICHANGED with result 77. SendMessage must return that
    // value, and the window must not take the suggested rectangle.
    const std::wstring handled = L"handle=" + std::to_wstring(WM_DPICHANGED) + L":77";
    ScopedEnvironment instructions(L"VELMORA_TEST_ENGINE", handled);
    HostWindow window(project());
    ASSERT_TRUE(open(window));
    RECT before{};
    GetWindowRect(window.windowHandle(), &before);

    // The rectangle is moved by 30 and grown by 100, so any handling by the base shows up as a
    // change in the window rectangle.
    RECT suggested{before.left + 30, before.top + 30, before.right + 100, before.bottom + 100};
    EXPECT_EQ(SendMessageW(window.windowHandle(), WM_DPICHANGED, MAKEWPARAM(120, 120),
                           reinterpret_cast<LPARAM>(&suggested)),
              77);

    RECT after{};
    GetWindowRect(window.windowHandle(), &after);
    EXPECT_TRUE(EqualRect(&before, &after));
    EXPECT_TRUE(log.contains("handled " + std::to_string(WM_DPICHANGED) + " 77"));
}

TEST_F(HostWindowTest, MessageTheEngineLeavesGoesToTheBase)
{
    HostWindow window(project());
    ASSERT_TRUE(open(window));
    RECT before{};
    GetWindowRect(window.windowHandle(), &before);

    RECT suggested{before.left + 30, before.top + 30, before.right + 100, before.bottom + 100};
    // Left to the base, the message returns 0 and the window takes the suggested rectangle.
    EXPECT_EQ(SendMessageW(window.windowHandle(), WM_DPICHANGED, MAKEWPARAM(120, 120),
                           reinterpret_cast<LPARAM>(&suggested)),
              0);

    RECT after{};
    GetWindowRect(window.windowHandle(), &after);
    EXPECT_TRUE(EqualRect(&suggested, &after));
}

TEST_F(HostWindowTest, FontChangeReloadsTheEngineFontsAndGoesOnToTheBase)
{
    HostWindow window(project());
    ASSERT_TRUE(open(window));
    EXPECT_EQ(SendMessageW(window.windowHandle(), WM_FONTCHANGE, 0, 0), 0);
    // The engine is offered the message before it reloads its fonts, and the base still answers it
    // with 0.
    EXPECT_EQ(log.linesStartingWith({"offered", "fonts-reloaded"}),
              (std::vector<std::string>{"offered " + std::to_string(WM_FONTCHANGE), "fonts-reloaded"}));
}

TEST_F(HostWindowTest, FontChangeWithoutControllerOnlyReachesTheBase)
{
    ScopedEnvironment instructions(L"VELMORA_TEST_ENGINE", L"fail=controller");
    HostWindow window(project());
    // With no controller, opening fails yet the window exists. Its font change must therefore
    // bypass the engine entirely.
    ASSERT_FALSE(open(window));
    ASSERT_NE(window.windowHandle(), nullptr);
    EXPECT_EQ(SendMessageW(window.windowHandle(), WM_FONTCHANGE, 0, 0), 0);
    EXPECT_TRUE(log.linesStartingWith({"offered", "fonts-reloaded"}).empty());
}

TEST_F(HostWindowTest, ClosingDestroysTheEngineBeforeTheQuitMessage)
{
    auto window = std::make_unique<HostWindow>(project());
    ASSERT_TRUE(open(*window));
    // Without this, closing would not post WM_QUIT, and the PeekMessage check below would fail.
    window->setQuitWhenClosed(true);
    HWND handle = window->windowHandle();

    SendMessageW(handle, WM_CLOSE, 0, 0);

    EXPECT_FALSE(IsWindow(handle));
    EXPECT_EQ(destroyLines(), std::vector<std::string>{"destroy 0"});
    MSG quit;
    EXPECT_TRUE(PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    // The window object's end finds no controller left.
    window.reset();
    // Still one destroy line after reset: the controller was released on close and is not
    // destroyed twice.
    EXPECT_EQ(log.linesStartingWith({"destroy"}).size(), 1u);
}

TEST_F(HostWindowTest, WindowObjectEndDestroysAControllerStillThere)
{
    {
        HostWindow window(project());
        ASSERT_TRUE(open(window));
        EXPECT_TRUE(log.linesStartingWith({"destroy"}).empty());
    }
    // The scope's end alone destroys the controller; nothing was logged before it.
    EXPECT_EQ(destroyLines(), std::vector<std::string>{"destroy 0"});
}

struct FailureCase {
    const char* name;
    const wchar_t* instructions;
};

class EngineFailureTest : public HostWindowTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(EngineFailureTest, OpeningFailsBeforeAnyPluginOrContent)
{
    ScopedEnvironment instructions(L"VELMORA_TEST_ENGINE", GetParam().instructions);
    HostWindow window(project());
    // Each failure happens at or before the view, so no plug-in, attachment, callback or redraw
    // line may appear, and no content window is left.
    EXPECT_FALSE(open(window));
    EXPECT_TRUE(log.linesStartingWith({"registrar", "register", "attached", "callback-set", "failure-callback-set",
                                       "redraw"})
                    .empty());
    EXPECT_EQ(window.contentHandle(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Values, EngineFailureTest,
                         ::testing::Values(FailureCase{"no_controller", L"fail=controller"},
                                           FailureCase{"no_engine", L"fail=engine"},
                                           FailureCase{"no_view", L"fail=view"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace velmora
