// Which start gives the process a console, through the host's Win32 call table: a real
// AllocConsole would take this test's own output away.

#include "host/windows/debug_console.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using test::PrintTo;

struct ConsoleStart {
    bool parentConsole;
    bool debugger;
};
ConsoleStart start;
int attachAsked = 0;
DWORD attachTarget = 0;
int allocAsked = 0;

BOOL WINAPI fakeAttachConsole(DWORD process)
{
    ++attachAsked;
    attachTarget = process;
    return start.parentConsole;
}

BOOL WINAPI fakeIsDebuggerPresent()
{
    return start.debugger;
}

BOOL WINAPI refusedAllocConsole()
{
    ++allocAsked;
    return FALSE;
}

struct ConsoleCase {
    const char* name;
    ConsoleStart start;
    bool opensConsole;
};

class DebugConsoleTest : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(DebugConsoleTest, OpensAConsoleOnlyUnderADebuggerWithoutOne)
{
    start = GetParam().start;
    attachAsked = allocAsked = 0;
    Win32Calls calls = realWin32Calls();
    calls.attachConsole = fakeAttachConsole;
    calls.isDebuggerPresent = fakeIsDebuggerPresent;
    calls.allocConsole = refusedAllocConsole;
    test::ScopedWin32Calls scoped(calls);
    test::EngineLog log;

    attachOutputConsole();

    EXPECT_EQ(attachAsked, 1);
    EXPECT_EQ(attachTarget, ATTACH_PARENT_PROCESS);
    EXPECT_EQ(allocAsked, GetParam().opensConsole ? 1 : 0);
    // A console that cannot be made leaves the streams alone.
    EXPECT_TRUE(log.linesStartingWith({"streams-resynchronised"}).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Values, DebugConsoleTest,
    ::testing::Values(ConsoleCase{"parent_console", {true, false}, false},
                      ConsoleCase{"parent_console_under_debugger", {true, true}, false},
                      ConsoleCase{"no_console", {false, false}, false},
                      ConsoleCase{"no_console_under_debugger", {false, true}, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace velmora
