// Which start gives the process a console, through the host's Win32 call table: a real
// AllocConsole would take this test's own output away.

#include "host/windows/debug_console.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <io.h>
#include <string>
#include <vector>

namespace velmora {
namespace {

using test::PrintTo;

// What each fake reports for one case. parentConsole is what fakeAttachConsole returns, and
// debugger is what fakeIsDebuggerPresent returns. These are globals because the call table holds
// plain function pointers, which cannot carry context.
struct ConsoleStart {
    bool parentConsole;
    bool debugger;
};
// The case is copied here before each run so the fakes can read it; the counters below are reset
// each time too, because globals outlive a single parameter instance.
ConsoleStart start;
int attachAsked = 0;
DWORD attachTarget = 0;
int allocAsked = 0;

// Counts the call and records its target, so the test can check for exactly one attach to
// ATTACH_PARENT_PROCESS. Returning start.parentConsole lets the case decide whether a parent
// console exists.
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

// Counts the request but refuses it. A granted console would take the test's own output, and the
// refusal is what must leave the streams untouched.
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
    // Starting from the real table means only the three swapped entries are fakes.
    // ScopedWin32Calls holds the table only for this test's scope.
    Win32Calls calls = realWin32Calls();
    calls.attachConsole = fakeAttachConsole;
    calls.isDebuggerPresent = fakeIsDebuggerPresent;
    calls.allocConsole = refusedAllocConsole;
    test::ScopedWin32Calls scoped(calls);
    test::EngineLog log;

    attachOutputConsole();

    EXPECT_EQ(attachAsked, 1);
    EXPECT_EQ(attachTarget, ATTACH_PARENT_PROCESS);
    // Of the four cases, only the one with no parent console and a debugger present expects an
    // AllocConsole request.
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

// --- the debugger's console: the standard streams pointed at it -----------------------

std::vector<std::string> streamCalls;
// Indexed by descriptor; index 0 is never read because recordReopenStream maps only stdout and
// stderr.
bool reopenSucceeds[3] = {}; // by descriptor: stdout at 1, stderr at 2

BOOL WINAPI grantedAllocConsole()
{
    return TRUE;
}

// Logs "reopen <path> <mode> <descriptor>" and returns the stream to mean success or nullptr to
// mean failure. The expected calls show that each failure is followed by a duplicate onto the
// failed descriptor.
FILE* recordReopenStream(const char* path, const char* mode, FILE* stream)
{
    const int descriptor = stream == stdout ? 1 : stream == stderr ? 2 : -1;
    streamCalls.push_back(std::string("reopen ") + path + " " + mode + " " + std::to_string(descriptor));
    return descriptor > 0 && reopenSucceeds[descriptor] ? stream : nullptr;
}

// Only records the call and reports success, so the process's real descriptors are never moved.
int recordDuplicateDescriptor(int descriptor, int onto)
{
    streamCalls.push_back("duplicate " + std::to_string(descriptor) + " " + std::to_string(onto));
    return 0;
}

struct ReopenCase {
    const char* name;
    bool outputReopens;
    bool errorReopens;
    std::vector<std::string> calls;
};

class DebugConsoleStreamsTest : public ::testing::TestWithParam<ReopenCase> {};

TEST_P(DebugConsoleStreamsTest, PointsOutputAndErrorAtTheConsoleOrElseAtStandardOutput)
{
    streamCalls.clear();
    reopenSucceeds[1] = GetParam().outputReopens;
    reopenSucceeds[2] = GetParam().errorReopens;
    Win32Calls calls = realWin32Calls();
    calls.allocConsole = grantedAllocConsole;
    calls.reopenStream = recordReopenStream;
    calls.duplicateDescriptor = recordDuplicateDescriptor;
    test::ScopedWin32Calls scoped(calls);
    test::EngineLog log;

    openDebugConsole();

    EXPECT_EQ(streamCalls, GetParam().calls);
    EXPECT_EQ(log.linesStartingWith({"streams-resynchronised"}), std::vector<std::string>{"streams-resynchronised"});
}

// Read from the real stdout at static initialisation; it is the descriptor the code under test
// copies from. For example, if it is 1, "error_falls_back" expects "duplicate 1 2".
const std::string kOutput = std::to_string(_fileno(stdout));

INSTANTIATE_TEST_SUITE_P(
    Values, DebugConsoleStreamsTest,
    ::testing::Values(ReopenCase{"both_reopen", true, true, {"reopen CONOUT$ w 1", "reopen CONOUT$ w 2"}},
                      ReopenCase{"error_falls_back",
                                 true,
                                 false,
                                 {"reopen CONOUT$ w 1", "reopen CONOUT$ w 2", "duplicate " + kOutput + " 2"}},
                      ReopenCase{"both_fall_back",
                                 false,
                                 false,
                                 {"reopen CONOUT$ w 1", "duplicate " + kOutput + " 1", "reopen CONOUT$ w 2",
                                  "duplicate " + kOutput + " 2"}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace velmora
