// velmora_client on Linux: a top-level window whose only content is the engine's view,
// shown once the engine has drawn its first frame.
//
// Uses the engine's C interface alone. On Linux the engine's toolkit owns the display and
// the event loop, so the window is made and the loop is run through the engine.

#include "velmora_engine.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* kTitle = "velmora_client";
constexpr int kOriginX = 10;
constexpr int kOriginY = 10;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;

struct Host {
    VelmoraWindow* window = nullptr;
    VelmoraViewController* controller = nullptr;
    int exitCode = 0;
};

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool isUtf8(const std::string& text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        std::size_t length = 0;
        unsigned int low = 0x80, high = 0xBF; // allowed range of the second byte
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            if (lead == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        if (i + length > size || bytes[i + 1] < low || bytes[i + 1] > high)
            return false;
        for (std::size_t k = 2; k < length; ++k)
            if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF)
                return false;
        i += length;
    }
    return true;
}

// The arguments after the program path, each as UTF-8; one that is not becomes empty.
std::vector<std::string> launchArguments(int argc, char** argv)
{
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i] ? argv[i] : "";
        arguments.push_back(isUtf8(argument) ? std::move(argument) : std::string());
    }
    return arguments;
}

void destroyController(Host& host)
{
    if (VelmoraViewController* controller = host.controller) {
        host.controller = nullptr;
        velmora_view_controller_destroy(controller);
    }
}

void VELMORA_CALL firstFrameReveal(void* user)
{
    velmora_window_reveal(static_cast<Host*>(user)->window);
}

void VELMORA_CALL entryFailed(void* user, const char* message)
{
    auto* host = static_cast<Host*>(user);
    std::fprintf(stderr, "velmora_client: %s\n", message ? message : "the application failed to start");
    std::fflush(stderr);
    host->exitCode = 1;
    // The engine is still on the stack here: it is destroyed once the loop has ended.
    velmora_quit_event_loop(1);
}

bool VELMORA_CALL onWindowEvent(void* user, VelmoraWindow* window, uint32_t message, intptr_t wparam,
                                intptr_t lparam, intptr_t* result)
{
    auto* host = static_cast<Host*>(user);
    if (host->controller &&
        velmora_view_controller_handle_top_level_window_proc(host->controller, velmora_window_get_native(window),
                                                             message, wparam, lparam, result))
        return true;
    if (message == VELMORA_WINDOW_EVENT_FONT_CHANGE && host->controller)
        velmora_engine_reload_system_fonts(velmora_view_controller_get_engine(host->controller));
    if (message == VELMORA_WINDOW_EVENT_CLOSING)
        destroyController(*host); // the engine goes before the event loop ends
    return false;
}

// Makes the engine and its view in the window; false when either cannot be made.
bool openEngine(Host& host, const VelmoraEngineProject& project)
{
    int32_t width = 0, height = 0;
    velmora_window_get_client_size(host.window, &width, &height);
    host.controller = velmora_view_controller_create(width, height, &project);
    VelmoraEngine* engine = velmora_view_controller_get_engine(host.controller);
    VelmoraView* view = velmora_view_controller_get_view(host.controller);
    if (!engine || !view) {
        const char* error = velmora_view_controller_get_error(host.controller);
        std::fprintf(stderr, "velmora_client: the engine could not be started: %s\n",
                     error ? error : "no engine or no view");
        destroyController(host);
        return false;
    }

    // The plug-ins, in this order, before the view becomes the window's content.
    const struct {
        const char* name;
        void(VELMORA_CALL* registerWith)(VelmoraPluginRegistrar*);
    } plugins[] = {
        {VELMORA_PLUGIN_NAME_AUDIO_PLAYER, velmora_audio_player_plugin_register},
        {VELMORA_PLUGIN_NAME_DOCUMENT_DATABASE, velmora_document_database_plugin_register},
        {VELMORA_PLUGIN_NAME_AUTH, velmora_auth_plugin_register},
        {VELMORA_PLUGIN_NAME_CORE, velmora_core_plugin_register},
        {VELMORA_PLUGIN_NAME_REALTIME_DATABASE, velmora_realtime_database_plugin_register},
    };
    for (const auto& plugin : plugins)
        plugin.registerWith(velmora_engine_get_registrar_for_plugin(engine, plugin.name));

    velmora_engine_set_failure_callback(engine, entryFailed, &host);
    velmora_window_attach_content(host.window, velmora_view_get_native_window(view));
    velmora_engine_set_next_frame_callback(engine, firstFrameReveal, &host);
    // A frame is pending even if the engine drew its first one before the callback was set.
    velmora_view_controller_force_redraw(host.controller);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments = launchArguments(argc, argv);
    std::vector<const char*> argumentTexts;
    for (const auto& argument : arguments)
        argumentTexts.push_back(argument.c_str());

    VelmoraEngineProject project = VELMORA_ENGINE_PROJECT_INIT;
    project.assets_path = "data/" VELMORA_ENGINE_ASSET_DIR_NAME;
    project.icu_data_path = "data/" VELMORA_ENGINE_ICU_DATA_NAME;
    project.app_library_path = "data/" VELMORA_ENGINE_APP_LIBRARY_NAME;
    project.entry_point_argc = static_cast<int32_t>(argumentTexts.size());
    project.entry_point_argv = argumentTexts.data();

    Host host;
    const double scale = velmora_monitor_get_dpi(velmora_monitor_from_point(kOriginX, kOriginY)) / 96.0;
    host.window = velmora_window_create(kTitle, static_cast<int32_t>(kOriginX * scale),
                                        static_cast<int32_t>(kOriginY * scale), static_cast<int32_t>(kWidth * scale),
                                        static_cast<int32_t>(kHeight * scale), onWindowEvent, &host);
    if (!host.window) {
        std::fprintf(stderr, "velmora_client: the window could not be made (is there a display?)\n");
        return 1;
    }
    if (!openEngine(host, project)) {
        velmora_window_destroy(host.window);
        return 1;
    }

    const int loopResult = velmora_run_event_loop();
    destroyController(host);
    velmora_window_destroy(host.window);
    return host.exitCode != 0 ? host.exitCode : loopResult;
}
