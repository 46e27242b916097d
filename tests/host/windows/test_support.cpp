/*
 * Scoped helpers that change process-wide state for a test and put it back when they are destroyed
 * (an environment variable, the host's Win32 call table, a registry value under
 * HKEY_CURRENT_USER), plus the test engine's log, a bounded message pump and a child-process
 * runner. EngineLog names a fresh temporary file in VELMORA_TEST_ENGINE_LOG, so an engine in this
 * process or in a child started by runProcess appends to it, and each query rereads the whole
 * file. runProcess starts the child in binaryDirectory() with standard error sent to another
 * temporary file; quoteArgument builds the command lines it takes. The two bounds below turn a
 * hang into a failed test instead of a stalled run.
 */
#include "test_support.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace velmora::test {

namespace {

// Total time pumpMessagesUntil waits for its condition before it gives up.
constexpr auto kPumpBound = std::chrono::seconds(30);
// How long runProcess waits for a child before ending it by force.
constexpr DWORD kProcessBoundMs = 60'000;

// With 0 as the unique number, GetTempFileNameA creates an empty file under a new name in the
// temporary folder and writes its path.
std::string temporaryFile()
{
    char directory[MAX_PATH];
    GetTempPathA(MAX_PATH, directory);
    char path[MAX_PATH];
    GetTempFileNameA(directory, "vel", 0, path);
    return path;
}

} // namespace

EngineLog::EngineLog()
    : _path(temporaryFile())
{
    // The unnamed stream truncates the file and closes it again at the end of this statement, so
    // the engine starts from an empty log.
    std::ofstream(_path, std::ios::trunc);
    // Child processes inherit this environment, so one started while the log lives appends to the
    // same file.
    SetEnvironmentVariableA("VELMORA_TEST_ENGINE_LOG", _path.c_str());
}

EngineLog::~EngineLog()
{
    // The variable is removed before the file, so an engine created afterwards is not pointed at a
    // deleted path.
    SetEnvironmentVariableA("VELMORA_TEST_ENGINE_LOG", nullptr);
    DeleteFileA(_path.c_str());
}

// Reads the file again on each call, so lines the engine appended since the last call are
// included.
std::vector<std::string> EngineLog::lines() const
{
    std::vector<std::string> result;
    std::ifstream file(_path);
    for (std::string line; std::getline(file, line);) {
        result.push_back(line);
    }
    return result;
}

std::vector<std::string> EngineLog::linesStartingWith(const std::vector<std::string>& words) const
{
    std::vector<std::string> result;
    for (const std::string& line : lines()) {
        // The first word runs up to the first space; for a line without a space, find gives npos
        // and substr takes the whole line. For example, "frame 1 0" has the first word "frame".
        const std::string first = line.substr(0, line.find(' '));
        for (const std::string& word : words) {
            if (first == word) {
                result.push_back(line);
                // Stops at the first match, so each line is added at most once even when it
                // matches several words.
                break;
            }
        }
    }
    return result;
}

bool EngineLog::contains(const std::string& line) const
{
    for (const std::string& candidate : lines()) {
        if (candidate == line) {
            return true;
        }
    }
    return false;
}

ScopedEnvironment::ScopedEnvironment(const wchar_t* name, const std::wstring& value)
    : _name(name)
{
    wchar_t buffer[32768];
    // On success the length excludes the terminating null; 32768 characters holds the largest
    // value an environment variable can have.
    const DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
    // A missing variable gives 0, and so does an empty one; either way _previous stays empty and
    // the destructor then deletes the variable.
    if (length > 0 && length < 32768) {
        _previous = std::wstring(buffer, length);
    }
    SetEnvironmentVariableW(name, value.c_str());
}

ScopedEnvironment::~ScopedEnvironment()
{
    // A null value deletes the variable.
    SetEnvironmentVariableW(_name.c_str(), _previous ? _previous->c_str() : nullptr);
}

ScopedWin32Calls::ScopedWin32Calls(const Win32Calls& calls)
    : _previous(win32Calls())
{
    // The whole table is swapped; nested scopes put their tables back in reverse order of
    // creation.
    win32Calls() = calls;
}

ScopedWin32Calls::~ScopedWin32Calls()
{
    win32Calls() = _previous;
}

ScopedRegistryValue::ScopedRegistryValue(std::wstring key, std::wstring name)
    : _key(std::move(key))
    , _name(std::move(name))
{
    // The first call passes no buffer and only fills in the type and size; the second reads the
    // bytes into a buffer of that size. If either call fails, _existed stays false and the
    // destructor deletes the value.
    DWORD size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, _key.c_str(), _name.c_str(), RRF_RT_ANY, &_type, nullptr, &size)
        == ERROR_SUCCESS) {
        _previous.resize(size);
        _existed = RegGetValueW(HKEY_CURRENT_USER, _key.c_str(), _name.c_str(), RRF_RT_ANY, &_type,
                                _previous.data(), &size)
            == ERROR_SUCCESS;
    }
}

ScopedRegistryValue::~ScopedRegistryValue()
{
    if (_existed) {
        // Writes back the saved bytes under their saved type.
        RegSetKeyValueW(HKEY_CURRENT_USER, _key.c_str(), _name.c_str(), _type, _previous.data(),
                        static_cast<DWORD>(_previous.size()));
    } else {
        remove();
    }
}

void ScopedRegistryValue::setDword(DWORD value) const
{
    RegSetKeyValueW(HKEY_CURRENT_USER, _key.c_str(), _name.c_str(), REG_DWORD, &value, sizeof(value));
}

void ScopedRegistryValue::setText(const std::wstring& value) const
{
    // The size counts the terminating null, as REG_SZ data includes it; "0" is written as two
    // wchar_t, 4 bytes.
    RegSetKeyValueW(HKEY_CURRENT_USER, _key.c_str(), _name.c_str(), REG_SZ, value.c_str(),
                    static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

void ScopedRegistryValue::remove() const
{
    RegDeleteKeyValueW(HKEY_CURRENT_USER, _key.c_str(), _name.c_str());
}

void pumpWaitingMessages()
{
    MSG message;
    // Runs until the queue is empty, so messages posted while another is dispatched are also
    // handled before returning.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

bool pumpMessagesUntil(const std::function<bool()>& condition)
{
    const auto giveUp = std::chrono::steady_clock::now() + kPumpBound;
    while (!condition()) {
        // The deadline is checked only between turns, so a slow condition is never cut short.
        if (std::chrono::steady_clock::now() > giveUp) {
            return false;
        }
        // Sleeps up to 50 ms, or until any input for this thread arrives, before dispatching and
        // testing the condition again.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        pumpWaitingMessages();
    }
    return true;
}

std::wstring binaryDirectory()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring result(path, length);
    // Keeps what precedes the last separator, so "C:\build\tests.exe" gives "C:\build".
    return result.substr(0, result.find_last_of(L"\\/"));
}

ProcessResult runProcess(const std::wstring& commandLine, DWORD creationFlags)
{
    const std::string errorPath = temporaryFile();
    // The handle must be inheritable, and CreateProcessW below is told to inherit handles, so the
    // child can write to it.
    SECURITY_ATTRIBUTES inherited{sizeof(inherited), nullptr, TRUE};
    HANDLE errorFile = CreateFileA(errorPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = errorFile;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command-line buffer, so it gets a modifiable copy.
    std::wstring mutableLine = commandLine;
    const std::wstring directory = binaryDirectory();
    const BOOL started = CreateProcessW(nullptr, mutableLine.data(), nullptr, nullptr, TRUE, creationFlags, nullptr,
                                        directory.c_str(), &startup, &process);
    // After the start only the child's inherited copy of the handle stays open; on a failed start
    // this closes the only copy.
    CloseHandle(errorFile);
    const auto readErrors = [&errorPath] {
        std::ifstream file(errorPath, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        file.close();
        // Written in text mode: lines end in "\r\n".
        std::erase(text, '\r');
        DeleteFileA(errorPath.c_str());
        return text;
    };
    if (!started) {
        readErrors();
        // A failed start gives finished false, processId 0, exit code 0 and no error text; the
        // error file has still been removed.
        return {};
    }
    ProcessResult result;
    result.processId = process.dwProcessId;
    if (WaitForSingleObject(process.hProcess, kProcessBoundMs) == WAIT_OBJECT_0) {
        // finished is true only when the child ended within the bound and its exit code could be
        // read.
        result.finished = GetExitCodeProcess(process.hProcess, &result.exitCode) != 0;
    } else {
        // On a forced end, finished and exitCode keep their defaults; the wait makes sure the
        // process has ended before its handles are closed.
        TerminateProcess(process.hProcess, 99);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    result.standardError = readErrors();
    return result;
}

std::wstring quoteArgument(const std::wstring& argument)
{
    // Backslashes are literal except before a quote; quotes are escaped.
    std::wstring result = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            result.append(backslashes * 2 + 1, L'\\');
        } else {
            result.append(backslashes, L'\\');
        }
        backslashes = 0;
        result += c;
    }
    result.append(backslashes * 2, L'\\');
    result += L'"';
    return result;
}

// Two lowercase hex digits per byte, high half first: "A\n" gives "410a". An empty string gives
// "-", as the log writes an empty argument.
std::string hexOf(const std::string& bytes)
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

} // namespace velmora::test
