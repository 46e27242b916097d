/* The engine header compiles as strict C and its declarations have the types a host
 * relies on; header_check.cpp compiles the same as C++. Built as objects only (nothing
 * is linked), so a broken header breaks the build. */
#include "velmora_engine.h"

#include <stdio.h>

/* A host's registration step, as both hosts write it: name -> registrar -> function. */
typedef void (VELMORA_CALL* RegisterFunction)(VelmoraPluginRegistrar*);

int velmora_header_check(void);

int velmora_header_check(void)
{
    VelmoraEngineProject project = VELMORA_ENGINE_PROJECT_INIT;
    const char* args[] = { "--flag", "\xc5\x9f" };
    RegisterFunction order[5];
    VelmoraFrameCallback frame = NULL;
    VelmoraFailureCallback failure = NULL;
    VelmoraViewController* (VELMORA_CALL* create)(int32_t, int32_t, const VelmoraEngineProject*) =
        velmora_view_controller_create;
    bool (VELMORA_CALL* window_proc)(VelmoraViewController*, intptr_t, uint32_t, intptr_t, intptr_t,
                                     intptr_t*) = velmora_view_controller_handle_top_level_window_proc;
    intptr_t (VELMORA_CALL* native)(VelmoraView*) = velmora_view_get_native_window;
    uint32_t (VELMORA_CALL* dpi)(intptr_t) = velmora_monitor_get_dpi;
    int failures = 0;

    project.assets_path = "data/" VELMORA_ENGINE_ASSET_DIR_NAME;
    project.icu_data_path = "data/" VELMORA_ENGINE_ICU_DATA_NAME;
    project.app_library_path = "data/" VELMORA_ENGINE_APP_LIBRARY_NAME;
    project.entry_point_argc = 2;
    project.entry_point_argv = args;

    order[0] = velmora_audio_player_plugin_register;
    order[1] = velmora_document_database_plugin_register;
    order[2] = velmora_auth_plugin_register;
    order[3] = velmora_core_plugin_register;
    order[4] = velmora_realtime_database_plugin_register;

    if (project.struct_size != sizeof(VelmoraEngineProject)) {
        fprintf(stderr, "VELMORA_ENGINE_PROJECT_INIT does not set struct_size\n");
        ++failures;
    }
    if (project.entry_point != NULL) {
        fprintf(stderr, "VELMORA_ENGINE_PROJECT_INIT leaves an entry point\n");
        ++failures;
    }
    if (sizeof(intptr_t) != sizeof(void*)) {
        fprintf(stderr, "intptr_t cannot carry a window handle\n");
        ++failures;
    }
    (void)order;
    (void)frame;
    (void)failure;
    (void)create;
    (void)window_proc;
    (void)native;
    (void)dpi;
    return failures;
}

