#pragma once

// The host's top-level window: runs the user-interface engine with its view as the only
// content, shown once the engine has drawn a frame.

#include "engine/velmora_engine.h"
#include "host/windows/win32_window.h"

#include <string>
#include <vector>

namespace velmora {

// What the engine is started from: the directory of its data, which holds the engine's
// asset directory, its ICU data file and the application library, relative to the
// executable's folder; and the application's entry.
struct EngineProject {
    std::string dataDirectory;
    // Empty: the application library's default entry.
    std::string entrypoint;
    std::vector<std::string> entrypointArguments;
};

class HostWindow : public Win32Window {
public:
    explicit HostWindow(EngineProject project);
    ~HostWindow() override;

protected:
    LRESULT onWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;
    bool onOpened() override;
    void onClosing() override;

private:
    void attachPlugins(VelmoraEngine* engine);
    static void VELMORA_CALL entryFailed(void* self, const char* message);
    static void VELMORA_CALL firstFrameReveal(void* self);

    EngineProject _engineProject;
    // Owned: holds the engine and its view from onOpened until onClosing.
    VelmoraViewController* _viewController = nullptr;
};

} // namespace velmora
