/*
 * The UI engine's plain C interface: the only header a host includes.
 *
 * Rules of the interface:
 *   - Handles are opaque pointers; each is valid from the call that gives it until the
 *     call that destroys it (or its owner).
 *   - Every text is a zero-terminated UTF-8 string. Texts handed in are copied before the
 *     call returns; texts handed out stay valid as long as the handle they came from.
 *   - Callbacks take a user pointer that the engine hands back untouched; they run on the
 *     thread that created the engine (the process's first thread).
 *   - Windows handles and message parameters (HWND, HMONITOR, WPARAM, LPARAM, LRESULT)
 *     travel as pointer-sized integers (intptr_t), so no system header is needed here.
 *   - Everything must be called from the process's first thread.
 *
 * Compiles as C (C99 and later) and as C++, with gcc/clang on Linux and mingw-w64 or MSVC
 * on Windows.
 */
#ifndef VELMORA_ENGINE_H
#define VELMORA_ENGINE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* Calling convention and symbol visibility. The engine library defines
 * VELMORA_ENGINE_BUILDING; a plug-in library defines VELMORA_PLUGIN_BUILDING. */
#if defined(_WIN32)
#  define VELMORA_CALL __cdecl
#  if defined(VELMORA_ENGINE_BUILDING)
#    define VELMORA_ENGINE_API __declspec(dllexport)
#  else
#    define VELMORA_ENGINE_API __declspec(dllimport)
#  endif
/* Plug-ins 2 to 5 may be linked in statically, so their functions are not marked as
 * imported; mingw and MSVC resolve a call to a DLL's function through its import library. */
#  if defined(VELMORA_PLUGIN_BUILDING)
#    define VELMORA_PLUGIN_API __declspec(dllexport)
#  else
#    define VELMORA_PLUGIN_API
#  endif
#else
#  define VELMORA_CALL
#  if defined(VELMORA_ENGINE_BUILDING) || defined(VELMORA_PLUGIN_BUILDING)
#    define VELMORA_VISIBLE __attribute__((visibility("default")))
#  else
#    define VELMORA_VISIBLE
#  endif
#  define VELMORA_ENGINE_API VELMORA_VISIBLE
#  define VELMORA_PLUGIN_API VELMORA_VISIBLE
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Handles ------------------------------------------------------------------------ */

/* Owns one engine and its view; destroying it destroys both. */
typedef struct VelmoraViewController VelmoraViewController;
/* The engine: runs the application library, owns the plug-in registry. */
typedef struct VelmoraEngine VelmoraEngine;
/* The view that shows the engine's output. */
typedef struct VelmoraView VelmoraView;
/* What a plug-in's registration function is given; owned by the engine. */
typedef struct VelmoraPluginRegistrar VelmoraPluginRegistrar;

/* ---- Engine project ----------------------------------------------------------------- */

/* The file names the engine expects inside the project directory ("data" beside the
 * executable). A host builds the project's paths from them. */
#define VELMORA_ENGINE_ASSET_DIR_NAME "velmora_assets"
#define VELMORA_ENGINE_ICU_DATA_NAME "icudtl.dat"
#define VELMORA_ENGINE_APP_LIBRARY_NAME "app.so"

/* What the engine is started from. Relative paths are taken relative to the directory of
 * the running executable, not the working directory. The engine copies everything it
 * needs while the controller is created; the host may free the strings afterwards.
 *
 * Initialise with VELMORA_ENGINE_PROJECT_INIT (or zero it and set struct_size): fields
 * added later are read only when struct_size covers them, and absent ones keep the
 * engine's defaults. */
typedef struct VelmoraEngineProject {
    size_t struct_size;               /* sizeof(VelmoraEngineProject) */
    const char* assets_path;          /* the engine's asset directory */
    const char* icu_data_path;        /* the ICU data file (may be absent on disk) */
    const char* app_library_path;     /* the application library */
    const char* entry_point;          /* NULL or "": the library's default entry */
    int32_t entry_point_argc;         /* number of entries in entry_point_argv */
    const char* const* entry_point_argv; /* the application's arguments, UTF-8 */
} VelmoraEngineProject;

#define VELMORA_ENGINE_PROJECT_INIT \
    { sizeof(VelmoraEngineProject), NULL, NULL, NULL, NULL, 0, NULL }

/* ---- View controller ---------------------------------------------------------------- */

/* Creates an engine started from `project` and a view of width x height physical pixels.
 * Returns NULL only for invalid arguments (no project, a size below 1) or when memory
 * runs out. Otherwise a controller is returned even when the engine could not start
 * (the application library does not load or has no entry) or the view could not be made:
 * then velmora_view_controller_get_engine or velmora_view_controller_get_view gives NULL,
 * velmora_view_controller_get_error tells why, and the host destroys the controller. */
VELMORA_ENGINE_API VelmoraViewController* VELMORA_CALL
velmora_view_controller_create(int32_t width, int32_t height, const VelmoraEngineProject* project);

/* Destroys the view, then the engine (its application, its plug-in registry and what the
 * plug-ins published). NULL is ignored. */
VELMORA_ENGINE_API void VELMORA_CALL
velmora_view_controller_destroy(VelmoraViewController* controller);

/* The controller's engine or view; NULL when creation failed. */
VELMORA_ENGINE_API VelmoraEngine* VELMORA_CALL
velmora_view_controller_get_engine(VelmoraViewController* controller);
VELMORA_ENGINE_API VelmoraView* VELMORA_CALL
velmora_view_controller_get_view(VelmoraViewController* controller);

/* Why creation failed, or NULL when it did not. */
VELMORA_ENGINE_API const char* VELMORA_CALL
velmora_view_controller_get_error(VelmoraViewController* controller);

/* Offers one message of the host's top-level window to the engine. Returns true when the
 * engine handled it; *result (when not NULL) then holds the value the window procedure
 * returns, and the host does nothing else with the message. Returns false when the host
 * is to handle it. On Windows `window`, `message`, `wparam` and `lparam` are those of the
 * window procedure; on Linux they are the host window's event (VelmoraWindowEvent). */
VELMORA_ENGINE_API bool VELMORA_CALL
velmora_view_controller_handle_top_level_window_proc(VelmoraViewController* controller,
                                                     intptr_t window, uint32_t message,
                                                     intptr_t wparam, intptr_t lparam,
                                                     intptr_t* result);

/* Schedules a frame even when the first frame was already drawn, so a next-frame
 * callback set after that first frame still runs. */
VELMORA_ENGINE_API void VELMORA_CALL
velmora_view_controller_force_redraw(VelmoraViewController* controller);

/* ---- View --------------------------------------------------------------------------- */

/* The native window that shows the view's output: an HWND on Windows; on Linux the
 * handle that velmora_window_attach_content takes. 0 when there is none. */
VELMORA_ENGINE_API intptr_t VELMORA_CALL
velmora_view_get_native_window(VelmoraView* view);

/* ---- Engine ------------------------------------------------------------------------- */

/* The registrar for the plug-in named `plugin_name` (one of VELMORA_PLUGIN_NAME_*). The
 * engine keeps it until it is destroyed; asking twice for one name gives the same
 * registrar. NULL for an unknown name. */
VELMORA_ENGINE_API VelmoraPluginRegistrar* VELMORA_CALL
velmora_engine_get_registrar_for_plugin(VelmoraEngine* engine, const char* plugin_name);

/* Makes the engine pick up fonts installed or removed since it started. */
VELMORA_ENGINE_API void VELMORA_CALL
velmora_engine_reload_system_fonts(VelmoraEngine* engine);

typedef void (VELMORA_CALL* VelmoraFrameCallback)(void* user_data);

/* Sets the callback that runs once, after the engine's next frame has been drawn. A new
 * call replaces a callback that has not run yet; NULL clears it. */
VELMORA_ENGINE_API void VELMORA_CALL
velmora_engine_set_next_frame_callback(VelmoraEngine* engine, VelmoraFrameCallback callback,
                                       void* user_data);

typedef void (VELMORA_CALL* VelmoraFailureCallback)(void* user_data, const char* message);

/* Sets the callback that learns of a failure of the application's entry (which runs on
 * the event loop's first turn after creation, so it cannot fail creation itself). Without
 * one the engine writes the failure to standard error and, on Linux, ends the event loop
 * with exit code 1. */
VELMORA_ENGINE_API void VELMORA_CALL
velmora_engine_set_failure_callback(VelmoraEngine* engine, VelmoraFailureCallback callback,
                                    void* user_data);

/* ---- Process ------------------------------------------------------------------------ */

/* After the host has reopened the standard output and error streams (a console attached
 * late), the engine points its own output at them again. */
VELMORA_ENGINE_API void VELMORA_CALL velmora_engine_resync_output_streams(void);

/* The DPI of a monitor (96 at 100 % scaling): an HMONITOR on Windows, a handle from
 * velmora_monitor_from_point on Linux. 96 when the monitor is unknown. */
VELMORA_ENGINE_API uint32_t VELMORA_CALL velmora_monitor_get_dpi(intptr_t monitor);

#if defined(__linux__)

/* ---- Linux: window and event loop ---------------------------------------------------
 * On Linux the engine's toolkit owns the connection to the display and its event loop, so
 * the host makes its top-level window through these calls and runs the loop here. */

typedef struct VelmoraWindow VelmoraWindow;

/* The monitor nearest to the point (x, y) in logical pixels of the virtual desktop;
 * 0 when there is no display. */
VELMORA_ENGINE_API intptr_t VELMORA_CALL velmora_monitor_from_point(int32_t x, int32_t y);

/* Events of a host window, given to its event callback as `message`. */
typedef enum VelmoraWindowEvent {
    /* The window is being closed (by the user or velmora_window_destroy); after the
     * callback returns it is gone. */
    VELMORA_WINDOW_EVENT_CLOSING = 1,
    /* The set of installed fonts changed. */
    VELMORA_WINDOW_EVENT_FONT_CHANGE = 2,
    /* The client area changed size: wparam = width, lparam = height (physical pixels). */
    VELMORA_WINDOW_EVENT_RESIZED = 3,
    /* The window became the active one. */
    VELMORA_WINDOW_EVENT_ACTIVATED = 4
} VelmoraWindowEvent;

/* Returns true when the host handled the event (*result set), false for the window's own
 * handling. */
typedef bool (VELMORA_CALL* VelmoraWindowEventCallback)(void* user_data, VelmoraWindow* window,
                                                        uint32_t message, intptr_t wparam,
                                                        intptr_t lparam, intptr_t* result);

/* Makes a hidden top-level window titled `title` whose outer frame starts at (x, y) and
 * whose client area is width x height, in physical pixels. NULL when no window can be
 * made (no display). */
VELMORA_ENGINE_API VelmoraWindow* VELMORA_CALL
velmora_window_create(const char* title, int32_t x, int32_t y, int32_t width, int32_t height,
                      VelmoraWindowEventCallback callback, void* user_data);

/* Closes the window if it is still open (the callback gets VELMORA_WINDOW_EVENT_CLOSING)
 * and frees it. NULL is ignored. */
VELMORA_ENGINE_API void VELMORA_CALL velmora_window_destroy(VelmoraWindow* window);

/* The window's own native id (its X11 window id, or the toolkit's id without X11). */
VELMORA_ENGINE_API intptr_t VELMORA_CALL velmora_window_get_native(VelmoraWindow* window);

/* The client area's size in physical pixels. */
VELMORA_ENGINE_API void VELMORA_CALL
velmora_window_get_client_size(VelmoraWindow* window, int32_t* width, int32_t* height);

/* Makes the native window `content` (velmora_view_get_native_window) the window's only
 * content, filling the client area and holding the focus. A handle that is not a live
 * view is ignored. */
VELMORA_ENGINE_API void VELMORA_CALL
velmora_window_attach_content(VelmoraWindow* window, intptr_t content);

/* Shows the window; returns whether it was visible before. */
VELMORA_ENGINE_API bool VELMORA_CALL velmora_window_reveal(VelmoraWindow* window);

/* Runs the event loop until the last window has closed or velmora_quit_event_loop is
 * called; returns the exit code (0 after the last window closed). */
VELMORA_ENGINE_API int VELMORA_CALL velmora_run_event_loop(void);

/* Ends the running event loop with `exit_code`. */
VELMORA_ENGINE_API void VELMORA_CALL velmora_quit_event_loop(int exit_code);

#endif /* __linux__ */

/* ---- Plug-ins -------------------------------------------------------------------------
 * The five plug-ins a host registers, in this order: the audio player (a library of its
 * own beside the executable), the document database, authentication, the backend core and
 * the realtime database. Each registration function takes the registrar the engine gives
 * for the plug-in's name. */

#define VELMORA_PLUGIN_NAME_AUDIO_PLAYER "velmora_audio_player"
#define VELMORA_PLUGIN_NAME_DOCUMENT_DATABASE "velmora_document_database"
#define VELMORA_PLUGIN_NAME_AUTH "velmora_auth"
#define VELMORA_PLUGIN_NAME_CORE "velmora_core"
#define VELMORA_PLUGIN_NAME_REALTIME_DATABASE "velmora_realtime_database"

VELMORA_PLUGIN_API void VELMORA_CALL
velmora_audio_player_plugin_register(VelmoraPluginRegistrar* registrar);
VELMORA_PLUGIN_API void VELMORA_CALL
velmora_document_database_plugin_register(VelmoraPluginRegistrar* registrar);
VELMORA_PLUGIN_API void VELMORA_CALL
velmora_auth_plugin_register(VelmoraPluginRegistrar* registrar);
VELMORA_PLUGIN_API void VELMORA_CALL
velmora_core_plugin_register(VelmoraPluginRegistrar* registrar);
VELMORA_PLUGIN_API void VELMORA_CALL
velmora_realtime_database_plugin_register(VelmoraPluginRegistrar* registrar);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VELMORA_ENGINE_H */
