/*
 * Fills the call table with the real Win32 and C library functions and keeps one process-wide copy
 * that tests may overwrite in place.
 */
#include "host/windows/win32_calls.h"

#include <dwmapi.h>
#include <io.h>

namespace velmora {

Win32Calls realWin32Calls()
{
    return Win32Calls{
        .dwmSetWindowAttribute = ::DwmSetWindowAttribute,
        .loadLibraryA = ::LoadLibraryA,
        .getProcAddress = ::GetProcAddress,
        .freeLibrary = ::FreeLibrary,
        .attachConsole = ::AttachConsole,
        .isDebuggerPresent = ::IsDebuggerPresent,
        .allocConsole = ::AllocConsole,
        .reopenStream = ::freopen,
        .duplicateDescriptor = ::_dup2,
    };
}

Win32Calls& win32Calls()
{
    // Made from the real functions on first call; returned by reference, so an assignment to it
    // reaches every later caller.
    static Win32Calls calls = realWin32Calls();
    return calls;
}

} // namespace velmora
