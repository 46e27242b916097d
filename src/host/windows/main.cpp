// velmora_client.exe: runs the user-interface engine, which runs the application library
// from "data" beside the executable, in the host's top-level window.

#include "host/windows/debug_console.h"
#include "host/windows/host_window.h"
#include "host/windows/launch_arguments.h"

#include <windows.h>
#include <objbase.h>

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int)
{
    velmora::attachOutputConsole();

    // Whatever the result, the engine and its plug-ins find COM as they expect it.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    velmora::EngineProject project;
    project.dataDirectory = "data";
    project.entrypointArguments = velmora::launchArguments();

    velmora::HostWindow window(project);
    if (!window.openWindow(L"velmora_client", velmora::WindowOrigin{10, 10}, velmora::WindowExtent{1280, 720})) {
        return 1;
    }
    window.setQuitWhenClosed(true);

    // Until the quit message, whose code is the exit code: 0 after the window was closed,
    // 1 when the application's entry failed. A failing GetMessageW (-1) ends the loop too.
    MSG message{};
    BOOL got = 0;
    while ((got = GetMessageW(&message, nullptr, 0, 0)) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }

    // After a close the window and the engine are gone already. When the loop ended
    // otherwise they are still there: they go now, while the engine and its plug-ins still
    // find COM initialised.
    window.setQuitWhenClosed(false);
    window.closeWindow();
    CoUninitialize();
    return got == 0 ? static_cast<int>(message.wParam) : 1;
}
