# Helpers shared by every folder's CMakeLists.txt.

# velmora_library(<name> [SHARED] SOURCES … [PUBLIC_LIBS …] [PRIVATE_LIBS …])
# A library whose headers are included relative to src/.
function(velmora_library name)
  cmake_parse_arguments(ARG "SHARED" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(ARG_SHARED)
    add_library(${name} SHARED ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  target_include_directories(${name} PUBLIC "${VELMORA_SRC_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# velmora_unit_test(<name> [WIDGETS] SOURCES … LIBS …)
# One GoogleTest binary; each case becomes its own CTest test. WIDGETS: a screen test,
# with a widget application and the screen harness (tests/common/screen_harness.h).
function(velmora_unit_test name)
  cmake_parse_arguments(ARG "WIDGETS" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_WIDGETS)
    target_link_libraries(${name} PRIVATE velmora_widget_test_main ${ARG_LIBS})
  else()
    target_link_libraries(${name} PRIVATE velmora_test_main ${ARG_LIBS})
  endif()
  velmora_test_environment_args(_env_args ${ARG_ENV})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    EXTRA_ARGS ${_env_args}
    PROPERTIES TIMEOUT 120 ENVIRONMENT QT_QPA_PLATFORM=offscreen)
endfunction()

# velmora_test_environment_args(<out> VAR=value …)
# Command-line arguments that the test main turns into environment variables before
# anything reads them. gtest_discover_tests keeps only the first variable of an
# ENVIRONMENT list, so further variables travel this way.
function(velmora_test_environment_args out)
  set(_args)
  foreach(_assignment IN LISTS ARGN)
    list(APPEND _args "--velmora-env=${_assignment}")
  endforeach()
  set(${out} ${_args} PARENT_SCOPE)
endfunction()

# velmora_integration_test(<name> SOURCES … LIBS … [TIMEOUT s])
# One GoogleTest binary run as a single CTest test (it starts its own local backend
# once for all its cases); such tests share one lock so a small machine is not swamped.
function(velmora_integration_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE velmora_test_main ${ARG_LIBS})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${ARG_TIMEOUT}
    RESOURCE_LOCK local_stack
    LABELS integration
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;VELMORA_SOURCE_DIR=${CMAKE_SOURCE_DIR};VELMORA_BUILD_DIR=${CMAKE_BINARY_DIR};${ARG_ENV}")
endfunction()
