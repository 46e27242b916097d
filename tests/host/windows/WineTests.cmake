# Included by the Windows host's project (src/host/windows): the test engine, the plug-in
# stand-ins and the tests, all run under Wine by run_wine_tests.
set(VELMORA_WINDOWS_TESTS_DIR "${CMAKE_CURRENT_LIST_DIR}")

# velmora_engine.dll: the engine's C interface over plain Win32 and GDI.
add_library(velmora_engine SHARED "${VELMORA_WINDOWS_TESTS_DIR}/test_engine/test_engine.cpp")
target_include_directories(velmora_engine PUBLIC "${VELMORA_SRC_DIR}" "${VELMORA_WINDOWS_TESTS_DIR}")
target_compile_definitions(velmora_engine PRIVATE VELMORA_ENGINE_BUILDING VELMORA_TEST_ENGINE_BUILD)
target_link_libraries(velmora_engine PRIVATE shcore user32 gdi32 ole32)
set_target_properties(velmora_engine PROPERTIES PREFIX "")

# velmora_plugin_audio_player.dll, and the four linked plug-ins.
add_library(velmora_plugin_audio_player SHARED "${VELMORA_WINDOWS_TESTS_DIR}/plugins/audio_player_stand_in.cpp")
target_compile_definitions(velmora_plugin_audio_player PRIVATE VELMORA_PLUGIN_BUILDING)
target_link_libraries(velmora_plugin_audio_player PRIVATE velmora_engine)
set_target_properties(velmora_plugin_audio_player PROPERTIES PREFIX "")

add_library(velmora_linked_plugins STATIC "${VELMORA_WINDOWS_TESTS_DIR}/plugins/linked_stand_ins.cpp")
target_link_libraries(velmora_linked_plugins PUBLIC velmora_engine)

# GoogleTest from Debian's sources, built with the cross compiler.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)

# Starts the rest of its command line, from a console or from no console.
add_executable(velmora_launcher "${VELMORA_WINDOWS_TESTS_DIR}/launcher.cpp")
target_link_options(velmora_launcher PRIVATE -municode)

add_executable(velmora_host_tests
  "${VELMORA_WINDOWS_TESTS_DIR}/test_support.cpp"
  "${VELMORA_WINDOWS_TESTS_DIR}/win32_window_test.cpp"
  "${VELMORA_WINDOWS_TESTS_DIR}/host_window_test.cpp"
  "${VELMORA_WINDOWS_TESTS_DIR}/launch_arguments_test.cpp"
  "${VELMORA_WINDOWS_TESTS_DIR}/debug_console_test.cpp"
  "${VELMORA_WINDOWS_TESTS_DIR}/client_process_test.cpp"
  "${VELMORA_WINDOWS_TESTS_DIR}/resources_test.cpp")
target_include_directories(velmora_host_tests PRIVATE "${VELMORA_WINDOWS_TESTS_DIR}")
target_link_libraries(velmora_host_tests PRIVATE velmora_host_window gtest gtest_main version)
add_dependencies(velmora_host_tests velmora_client velmora_launcher)
