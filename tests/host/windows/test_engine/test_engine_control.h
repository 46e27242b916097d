#pragma once

// What the test engine (velmora_engine.dll of the Windows tests) can be told, and what it
// writes down. It reads its instructions when a view controller is made:
//
//   VELMORA_TEST_ENGINE_LOG  file to which every call and event is appended, one line each
//   VELMORA_TEST_ENGINE      instructions separated by ';':
//       fail=controller | fail=engine | fail=view   creation gives no controller, or one
//                                                   without an engine or without a view
//       early-frame          the first frame is drawn while the controller is made, before
//                            any next-frame callback can be set
//       handle=<message>:<result>   the top-level window procedure handles that message
//                            (decimal) with that result
//       close-after-reveal   after the next-frame callback has run, WM_CLOSE is posted to
//                            the top-level window
//       fail-entry           the application's entry fails on the first turn of the loop
//       capture=<path>       after the next-frame callback has run, the top-level window as
//                            the screen shows it is written to that BMP file (then
//                            close-after-reveal closes it)
//
// Lines written (fields separated by single spaces):
//   dpi <dpi>                                 monitor DPI asked for
//   create <width> <height> <data directory> <entry point or "-"> <argument count>
//   arg <UTF-8 bytes in hex, or "-" when empty>   one per entry-point argument, in order
//   project-files <ICU data file> <application library>
//   apartment <COM apartment of the creating thread: mainsta|sta|mta|na|none>
//   console <process ids attached to the process's console, comma-separated, or "-">
//   registrar <name>                          a plug-in's registrar handed out
//   register <plug-in> <registrar name>       written by a plug-in stand-in
//   attached <parent is the top-level window 0|1> <width> <height> <top-level rect l,t,r,b>
//   title <the top-level window's title, UTF-8>   after "attached"
//   window-class style <class style> icon <101|other|none> cursor <arrow|other|none>
//                brush <background brush>      the top-level window's class, after "title"
//   callback-set
//   failure-callback-set
//   entry-failed                              the failure callback is about to be called
//   redraw
//   frame <number> <top-level window visible 0|1>
//   revealed <top-level window visible 0|1>
//   captured
//   offered <message>                         WM_FONTCHANGE, WM_CLOSE and handled messages
//   handled <message> <result>
//   fonts-reloaded
//   streams-resynchronised
//   destroy <quit message already posted 0|1> <COM apartment, as above>
//   com-uninitialised <apartment references left>   each CoUninitialize on the engine's
//                                             thread after its first creation
//   unloaded <COM apartment, as above>        the process ends (the engine is unloaded)

#ifdef VELMORA_TEST_ENGINE_BUILD
#define VELMORA_TEST_ENGINE_API __declspec(dllexport)
#else
#define VELMORA_TEST_ENGINE_API __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

// For the plug-in stand-ins: append one line to the log; the name a registrar was made for.
VELMORA_TEST_ENGINE_API void velmora_test_engine_record(const char* line);
VELMORA_TEST_ENGINE_API const char* velmora_test_engine_registrar_name(const void* registrar);

#ifdef __cplusplus
}
#endif
