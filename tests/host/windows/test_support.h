#pragma once

// Helpers of the Windows host's tests, which run under Wine.

#include "host/windows/win32_calls.h"

#include <windows.h>

#include <concepts>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace velmora::test {

// The test engine's log (test_engine_control.h): a fresh file named in the environment for
// as long as the object lives, so the engine in this process and in child processes writes
// to it.
class EngineLog {
public:
    EngineLog();
    ~EngineLog();
    EngineLog(const EngineLog&) = delete;
    EngineLog& operator=(const EngineLog&) = delete;

    std::vector<std::string> lines() const;
    // The lines that start with one of the given words, in order.
    std::vector<std::string> linesStartingWith(const std::vector<std::string>& words) const;
    bool contains(const std::string& line) const;
    const std::string& path() const { return _path; }

private:
    std::string _path;
};

// Sets an environment variable of this process (and so of its children) while it lives.
class ScopedEnvironment {
public:
    ScopedEnvironment(const wchar_t* name, const std::wstring& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::wstring _name;
    std::optional<std::wstring> _previous;
};

// Replaces the host's Win32 call table while it lives.
class ScopedWin32Calls {
public:
    explicit ScopedWin32Calls(const Win32Calls& calls);
    ~ScopedWin32Calls();
    ScopedWin32Calls(const ScopedWin32Calls&) = delete;
    ScopedWin32Calls& operator=(const ScopedWin32Calls&) = delete;

private:
    Win32Calls _previous;
};

// A registry value under HKEY_CURRENT_USER, put back as it was when the object goes.
class ScopedRegistryValue {
public:
    ScopedRegistryValue(std::wstring key, std::wstring name);
    ~ScopedRegistryValue();
    ScopedRegistryValue(const ScopedRegistryValue&) = delete;
    ScopedRegistryValue& operator=(const ScopedRegistryValue&) = delete;

    void setDword(DWORD value) const;
    void setText(const std::wstring& value) const;
    void remove() const;

private:
    std::wstring _key;
    std::wstring _name;
    DWORD _type = REG_NONE;
    std::vector<BYTE> _previous;
    bool _existed = false;
};

// Runs this thread's messages until the condition holds; false when it still does not hold
// after a generous bound (a hang guard, not a timing check).
bool pumpMessagesUntil(const std::function<bool()>& condition);

// Dispatches every message already waiting.
void pumpWaitingMessages();

// The folder of the test executable, where velmora_client.exe and the DLLs are built.
std::wstring binaryDirectory();

struct ProcessResult {
    bool finished = false;
    DWORD exitCode = 0;
    DWORD processId = 0;
    // What the program wrote to its standard error, with "\n" ending its lines.
    std::string standardError;
};

// Starts the program with the given command line (which holds the program's path first),
// its standard error going to a file, and waits for it to end; a process still running
// after a generous bound is ended and counts as not finished.
ProcessResult runProcess(const std::wstring& commandLine, DWORD creationFlags = 0);

// A command-line argument quoted as CommandLineToArgvW reads it back.
std::wstring quoteArgument(const std::wstring& argument);

std::string hexOf(const std::string& bytes);

// A table case of the tests prints as its name in GoogleTest's messages (each test file's
// namespace takes it in with `using test::PrintTo;`).
template <typename Case>
    requires requires(const Case& c) {
        { c.name } -> std::convertible_to<const char*>;
    }
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

} // namespace velmora::test
