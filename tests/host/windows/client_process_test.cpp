// velmora_client.exe as a process against the test engine: the window at each DPI, the
// arguments as they arrive, the console, and the exit codes.

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velmora {
namespace {

using test::PrintTo;

using test::EngineLog;
using test::ProcessResult;
using test::ScopedEnvironment;

std::wstring clientPath()
{
    return test::binaryDirectory() + L"\\velmora_client.exe";
}

// The client's command line: its path, then each argument quoted.
std::wstring clientCommandLine(const std::vector<std::wstring>& arguments)
{
    std::wstring line = test::quoteArgument(clientPath());
    for (const std::wstring& argument : arguments) {
        line += L" " + test::quoteArgument(argument);
    }
    return line;
}

class ClientProcessTest : public ::testing::Test {
protected:
    ProcessResult runClient(const std::vector<std::wstring>& arguments = {})
    {
        return test::runProcess(clientCommandLine(arguments));
    }

    // The engine is destroyed before COM is uninitialised, and COM is not left initialised
    // when the process ends.
    void expectComEndsAfterTheEngine() const
    {
        const std::vector<std::string> end = log.linesStartingWith({"destroy", "com-uninitialised", "unloaded"});
        ASSERT_GE(end.size(), 3u);
        EXPECT_EQ(end.front().rfind("destroy ", 0), 0u) << end.front();
        EXPECT_EQ(end[end.size() - 2], "com-uninitialised 0");
        EXPECT_EQ(end.back(), "unloaded none");
    }

    EngineLog log;
    // Every run that gets a window closes it once it has been shown.
    ScopedEnvironment instructions{L"VELMORA_TEST_ENGINE", L"close-after-reveal"};
};

struct DpiCase {
    const char* name;
    DWORD dpi;
    const char* attachedRect; // left,top,right,bottom of the top-level window
};

class ClientDpiTest : public ClientProcessTest, public ::testing::WithParamInterface<DpiCase> {};

TEST_P(ClientDpiTest, WindowPositionAndOuterSizeScaleWithTheMonitor)
{
    test::ScopedRegistryValue logPixels(L"Control Panel\\Desktop", L"LogPixels");
    logPixels.setDword(GetParam().dpi);
    // A picture of the window for people to look at: screenshots/client-<dpi>dpi.bmp in the
    // build folder (run_wine_tests turns it into a PNG).
    const std::wstring screenshots = test::binaryDirectory() + L"\\..\\screenshots";
    CreateDirectoryW(screenshots.c_str(), nullptr);
    const std::wstring picture = screenshots + L"\\client-" + std::to_wstring(GetParam().dpi) + L"dpi.bmp";
    ScopedEnvironment capturing(L"VELMORA_TEST_ENGINE", L"close-after-reveal;capture=" + picture);

    const ProcessResult result = runClient();

    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(log.linesStartingWith({"dpi"}), std::vector<std::string>{"dpi " + std::to_string(GetParam().dpi)});
    const std::vector<std::string> attached = log.linesStartingWith({"attached"});
    ASSERT_EQ(attached.size(), 1u);
    EXPECT_EQ(attached[0].substr(attached[0].rfind(' ') + 1), GetParam().attachedRect);
}

INSTANTIATE_TEST_SUITE_P(Values, ClientDpiTest,
                         ::testing::Values(DpiCase{"96", 96, "10,10,1290,730"}, DpiCase{"120", 120, "12,12,1612,912"},
                                           DpiCase{"144", 144, "15,15,1935,1095"},
                                           DpiCase{"192", 192, "20,20,2580,1460"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ArgumentsCase {
    const char* name;
    std::vector<std::wstring> arguments;
    std::vector<std::string> logged; // "arg …" lines: UTF-8 in hex, "-" for empty
};

class ClientArgumentsTest : public ClientProcessTest, public ::testing::WithParamInterface<ArgumentsCase> {};

TEST_P(ClientArgumentsTest, ArriveAsUtf8)
{
    const ProcessResult result = runClient(GetParam().arguments);

    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0u);
    const std::vector<std::string> created = log.linesStartingWith({"create"});
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].substr(created[0].rfind(' ') + 1), std::to_string(GetParam().logged.size()));
    EXPECT_EQ(log.linesStartingWith({"arg"}), GetParam().logged);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ClientArgumentsTest,
    ::testing::Values(
        ArgumentsCase{"none", {}, {}},
        // Non-ASCII letters, an empty argument, unpaired surrogates and a blank, in order.
        ArgumentsCase{"each_kind",
                      {L"\u015Fube", L"", std::wstring(L"a\xD800" L"b"), std::wstring(L"x\xDC01"), L"with space"},
                      {"arg c59f756265", "arg -", "arg -", "arg -", "arg " + test::hexOf("with space")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientProcessTest, WindowAndEngineAreMadeAsTheHostDescribesThem)
{
    const ProcessResult result = runClient();

    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(log.linesStartingWith({"title", "window-class"}),
              (std::vector<std::string>{"title velmora_client", "window-class style 3 icon 101 cursor arrow brush 0"}));
    EXPECT_EQ(log.linesStartingWith({"project-files"}),
              std::vector<std::string>{"project-files data\\icudtl.dat data\\app.so"});
    // The engine starts in the apartment-threaded COM apartment of the process's first thread.
    EXPECT_EQ(log.linesStartingWith({"apartment"}), std::vector<std::string>{"apartment mainsta"});
}

TEST_F(ClientProcessTest, ClosingEndsWithZeroAfterTheEngineIsDestroyed)
{
    const ProcessResult result = runClient();

    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(log.linesStartingWith({"register"}),
              (std::vector<std::string>{"register audio_player velmora_audio_player",
                                        "register document_database velmora_document_database",
                                        "register auth velmora_auth", "register core velmora_core",
                                        "register realtime_database velmora_realtime_database"}));
    // Shown only once a frame had been drawn, and the engine gone before the quit message
    // while COM was still there; COM is uninitialised before the process ends.
    const std::vector<std::string> end = log.linesStartingWith({"frame", "revealed", "offered", "destroy"});
    ASSERT_GE(end.size(), 4u);
    EXPECT_EQ(end.front(), "frame 1 0");
    EXPECT_EQ(end[1], "revealed 1");
    EXPECT_EQ(end.back(), "destroy 0 mainsta");
    EXPECT_TRUE(log.contains("offered " + std::to_string(WM_CLOSE)));
    expectComEndsAfterTheEngine();
    EXPECT_EQ(result.standardError, "");
}

TEST_F(ClientProcessTest, FailingApplicationEntryEndsWithOneWithoutShowingTheWindow)
{
    ScopedEnvironment failing(L"VELMORA_TEST_ENGINE", L"fail-entry");
    const ProcessResult result = runClient();

    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_EQ(result.standardError, "test engine: the entry failed\n");
    // Frames asked for before the failure are drawn, but none reveals the window; the
    // engine goes before COM does.
    EXPECT_TRUE(log.contains("entry-failed"));
    EXPECT_TRUE(log.linesStartingWith({"revealed"}).empty());
    EXPECT_EQ(log.linesStartingWith({"destroy"}), std::vector<std::string>{"destroy 0 mainsta"});
    expectComEndsAfterTheEngine();
}

struct FailureCase {
    const char* name;
    const wchar_t* instructions;
    // The engine's own text; a controller that was not made at all has none.
    const char* standardError;
};

class ClientFailureTest : public ClientProcessTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ClientFailureTest, EndsWithOneBeforeAnyMessageLoop)
{
    ScopedEnvironment failing(L"VELMORA_TEST_ENGINE", GetParam().instructions);
    const ProcessResult result = runClient();

    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_EQ(result.standardError, GetParam().standardError);
    // A frame is waiting in the queue when the view exists; no loop ever draws it.
    EXPECT_TRUE(log.linesStartingWith({"frame", "revealed", "register"}).empty());
}

INSTANTIATE_TEST_SUITE_P(Values, ClientFailureTest,
                         ::testing::Values(FailureCase{"no_controller", L"fail=controller", ""},
                                           FailureCase{"no_engine", L"fail=engine;close-after-reveal",
                                                       "test engine: told to fail the engine\n"},
                                           FailureCase{"no_view", L"fail=view;close-after-reveal",
                                                       "test engine: told to fail the view\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ConsoleCase {
    const char* name;
    DWORD launcherFlags;
    bool attached; // the client's console is its launcher's
};

class ClientConsoleTest : public ClientProcessTest, public ::testing::WithParamInterface<ConsoleCase> {};

// Through a launcher with a console of its own, or one without any console.
TEST_P(ClientConsoleTest, AttachesToTheLaunchersConsoleAndOpensNone)
{
    const std::wstring line =
        test::quoteArgument(test::binaryDirectory() + L"\\velmora_launcher.exe") + L" " + clientCommandLine({});
    const ProcessResult launcher = test::runProcess(line, GetParam().launcherFlags);

    ASSERT_TRUE(launcher.finished);
    EXPECT_EQ(launcher.exitCode, 0u);
    const std::vector<std::string> console = log.linesStartingWith({"console"});
    ASSERT_EQ(console.size(), 1u);
    if (GetParam().attached) {
        // The launcher and the client, nothing else: no console of the client's own.
        const std::string processes = console[0].substr(8);
        EXPECT_NE(("," + processes + ",").find("," + std::to_string(launcher.processId) + ","), std::string::npos)
            << console[0];
        EXPECT_EQ(std::count(processes.begin(), processes.end(), ','), 1) << console[0];
    } else {
        EXPECT_EQ(console[0], "console -");
    }
    EXPECT_FALSE(log.contains("streams-resynchronised"));
}

INSTANTIATE_TEST_SUITE_P(Values, ClientConsoleTest,
                         ::testing::Values(ConsoleCase{"from_a_console", CREATE_NEW_CONSOLE, true},
                                           ConsoleCase{"without_a_console", DETACHED_PROCESS, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace velmora
