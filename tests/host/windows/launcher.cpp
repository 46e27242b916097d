// velmora_launcher.exe <command line>: runs the rest of its command line as it is with
// CreateProcessW and ends with that program's exit code. A console program: started with a
// console of its own (CREATE_NEW_CONSOLE) it is a console parent to attach to; started
// detached (DETACHED_PROCESS) it has none.

#include <windows.h>

#include <string>

int wmain()
{
    std::wstring line = GetCommandLineW();
    // Skip this program's own path, quoted or not, and the blanks after it.
    std::size_t position = 0;
    if (!line.empty() && line[0] == L'"') {
        position = line.find(L'"', 1);
        position = position == std::wstring::npos ? line.size() : position + 1;
    } else {
        position = line.find_first_of(L" \t");
        position = position == std::wstring::npos ? line.size() : position;
    }
    while (position < line.size() && (line[position] == L' ' || line[position] == L'\t')) {
        ++position;
    }
    std::wstring child = line.substr(position);
    if (child.empty()) {
        return 2;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, child.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        return 3;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 4;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(exitCode);
}
