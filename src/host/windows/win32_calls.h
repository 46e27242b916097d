#pragma once

// The few Win32 and C library calls of the host whose effect cannot be observed from inside
// the process (Wine accepts DwmSetWindowAttribute and EnableNonClientDpiScaling without
// doing anything) or that depend on how the process was started (console, debugger) or
// would take a test's own output away (reopening the standard streams). The host makes them
// through this table; the real functions fill it, and tests put recorders in their place.

#include <windows.h>

#include <cstdio>

namespace velmora {

struct Win32Calls {
    HRESULT(WINAPI* dwmSetWindowAttribute)(HWND window, DWORD attribute, LPCVOID value, DWORD size);
    HMODULE(WINAPI* loadLibraryA)(LPCSTR name);
    FARPROC(WINAPI* getProcAddress)(HMODULE module, LPCSTR name);
    BOOL(WINAPI* freeLibrary)(HMODULE module);
    BOOL(WINAPI* attachConsole)(DWORD processId);
    BOOL(WINAPI* isDebuggerPresent)();
    BOOL(WINAPI* allocConsole)();
    FILE* (*reopenStream)(const char* path, const char* mode, FILE* stream);
    int (*duplicateDescriptor)(int descriptor, int onto);
};

// The process's table; holds the real functions unless a test replaced them.
Win32Calls& win32Calls();

// The real functions.
Win32Calls realWin32Calls();

} // namespace velmora
