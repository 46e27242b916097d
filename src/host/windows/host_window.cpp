#include "host/windows/host_window.h"

#include <cstdio>
#include <utility>

namespace velmora {

namespace {

void destroyController(VelmoraViewController* controller)
{
    velmora_view_controller_destroy(controller);
}

// The engine's own account of why it or its view could not be made, on standard error.
void reportCreationFailure(VelmoraViewController* controller)
{
    if (const char* error = velmora_view_controller_get_error(controller)) {
        std::fprintf(stderr, "%s\n", error);
        std::fflush(stderr);
    }
}

} // namespace

HostWindow::HostWindow(EngineProject project)
    : _engineProject(std::move(project))
{
}

HostWindow::~HostWindow()
{
    destroyController(std::exchange(_viewController, nullptr));
}

bool HostWindow::onOpened()
{
    if (!Win32Window::onOpened()) {
        return false;
    }
    const RECT frame = clientRect();

    const std::string& data = _engineProject.dataDirectory;
    const std::string assets = data + "\\" VELMORA_ENGINE_ASSET_DIR_NAME;
    const std::string icuData = data + "\\" VELMORA_ENGINE_ICU_DATA_NAME;
    const std::string appLibrary = data + "\\" VELMORA_ENGINE_APP_LIBRARY_NAME;
    std::vector<const char*> arguments;
    for (const std::string& argument : _engineProject.entrypointArguments) {
        arguments.push_back(argument.c_str());
    }
    VelmoraEngineProject project = VELMORA_ENGINE_PROJECT_INIT;
    project.assets_path = assets.c_str();
    project.icu_data_path = icuData.c_str();
    project.app_library_path = appLibrary.c_str();
    project.entry_point = _engineProject.entrypoint.c_str();
    project.entry_point_argc = static_cast<int32_t>(arguments.size());
    project.entry_point_argv = arguments.data();

    destroyController(std::exchange(
        _viewController, velmora_view_controller_create(frame.right - frame.left, frame.bottom - frame.top, &project)));
    if (_viewController == nullptr) {
        return false;
    }
    VelmoraEngine* engine = velmora_view_controller_get_engine(_viewController);
    VelmoraView* view = velmora_view_controller_get_view(_viewController);
    if (engine == nullptr || view == nullptr) {
        reportCreationFailure(_viewController);
        return false;
    }
    attachPlugins(engine);
    attachContent(reinterpret_cast<HWND>(velmora_view_get_native_window(view)));
    velmora_engine_set_next_frame_callback(engine, &HostWindow::firstFrameReveal, this);
    velmora_engine_set_failure_callback(engine, &HostWindow::entryFailed, this);
    velmora_view_controller_force_redraw(_viewController);
    return true;
}

void HostWindow::attachPlugins(VelmoraEngine* engine)
{
    const auto registrar = [engine](const char* name) { return velmora_engine_get_registrar_for_plugin(engine, name); };
    velmora_audio_player_plugin_register(registrar(VELMORA_PLUGIN_NAME_AUDIO_PLAYER));
    velmora_document_database_plugin_register(registrar(VELMORA_PLUGIN_NAME_DOCUMENT_DATABASE));
    velmora_auth_plugin_register(registrar(VELMORA_PLUGIN_NAME_AUTH));
    velmora_core_plugin_register(registrar(VELMORA_PLUGIN_NAME_CORE));
    velmora_realtime_database_plugin_register(registrar(VELMORA_PLUGIN_NAME_REALTIME_DATABASE));
}

void VELMORA_CALL HostWindow::firstFrameReveal(void* self)
{
    static_cast<HostWindow*>(self)->reveal();
}

// The application's entry runs on the engine's first turn of the message loop, after the
// window was opened, so its failure cannot make the opening fail. A window that would never
// show the application ends the run with exit code 1 instead of staying on without it, and
// stays hidden: frames already asked for may still be drawn, but none reveals it. The entry
// point closes the window, and with it the engine, once the loop has ended.
void VELMORA_CALL HostWindow::entryFailed(void* self, const char* message)
{
    auto* window = static_cast<HostWindow*>(self);
    if (window->_viewController != nullptr) {
        if (VelmoraEngine* engine = velmora_view_controller_get_engine(window->_viewController)) {
            velmora_engine_set_next_frame_callback(engine, nullptr, nullptr);
        }
    }
    std::fprintf(stderr, "%s\n", message != nullptr ? message : "the application's entry failed");
    std::fflush(stderr);
    PostQuitMessage(1);
}

LRESULT HostWindow::onWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (_viewController != nullptr) {
        intptr_t result = 0;
        if (velmora_view_controller_handle_top_level_window_proc(_viewController, reinterpret_cast<intptr_t>(window),
                                                                  message, static_cast<intptr_t>(wparam), lparam,
                                                                  &result)) {
            return result;
        }
        if (message == WM_FONTCHANGE) {
            // A controller whose engine did not start has nothing to reload.
            if (VelmoraEngine* engine = velmora_view_controller_get_engine(_viewController)) {
                velmora_engine_reload_system_fonts(engine);
            }
        }
    }
    return Win32Window::onWindowMessage(window, message, wparam, lparam);
}

void HostWindow::onClosing()
{
    destroyController(std::exchange(_viewController, nullptr));
}

} // namespace velmora
