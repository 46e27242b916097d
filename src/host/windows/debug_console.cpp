#include "host/windows/debug_console.h"

#include "engine/velmora_engine.h"
#include "host/windows/win32_calls.h"

#include <windows.h>

#include <cstdio>
#include <io.h>
#include <iostream>

namespace velmora {

namespace {

// Points the stream at the console's output; where that fails, at whatever the standard
// output stream is on.
void redirectToConsole(FILE* stream, int descriptor)
{
    const Win32Calls& calls = win32Calls();
    if (calls.reopenStream("CONOUT$", "w", stream) == nullptr) {
        calls.duplicateDescriptor(_fileno(stdout), descriptor);
    }
}

} // namespace

void attachOutputConsole()
{
    const Win32Calls& calls = win32Calls();
    if (!calls.attachConsole(ATTACH_PARENT_PROCESS) && calls.isDebuggerPresent()) {
        openDebugConsole();
    }
}

void openDebugConsole()
{
    if (!win32Calls().allocConsole()) {
        return;
    }
    redirectToConsole(stdout, 1);
    redirectToConsole(stderr, 2);
    std::ios::sync_with_stdio();
    velmora_engine_resync_output_streams();
}

} // namespace velmora
