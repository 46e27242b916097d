# Installation: bin/velmora_client, bin/data/app.so, the engine, plug-in and shared
# libraries beside the executable (RPATH $ORIGIN), the desktop entry and its icon, and the
# deployment settings beside the app where one was given.
#
#   cmake --install build/dev --prefix /opt/velmora
#   -DVELMORA_DEPLOYMENT_FILE=/path/deployment.json  installs it as bin/data/deployment.json

if(NOT TARGET velmora_client)
  return()
endif()

install(TARGETS velmora_engine velmora_support velmora_wire velmora_platform velmora_audio_player
  LIBRARY DESTINATION bin)

# The engine's asset folder: the fonts the screens use, the icons and the text face (whose
# digits are all of one width, which the player's clock needs), so the screens look the
# same whatever fonts the machine has.
foreach(_velmora_font
    "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf"
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf")
  if(EXISTS "${_velmora_font}")
    file(COPY "${_velmora_font}" DESTINATION "${VELMORA_RUNTIME_DIR}/data/velmora_assets/fonts")
    install(FILES "${_velmora_font}" DESTINATION bin/data/velmora_assets/fonts)
  endif()
endforeach()

set(VELMORA_DEPLOYMENT_FILE "" CACHE FILEPATH "Deployment settings installed as bin/data/deployment.json")
if(VELMORA_DEPLOYMENT_FILE)
  install(FILES "${VELMORA_DEPLOYMENT_FILE}" DESTINATION bin/data RENAME deployment.json)
endif()

set(_velmora_host_dir "${VELMORA_SRC_DIR}/host/linux")
install(FILES "${_velmora_host_dir}/velmora_client.svg" DESTINATION share/icons/hicolor/scalable/apps)
install(CODE "
  file(READ \"${_velmora_host_dir}/velmora_client.desktop.in\" _entry)
  string(REPLACE \"@BINDIR@\" \"\${CMAKE_INSTALL_PREFIX}/bin\" _entry \"\${_entry}\")
  file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications/velmora_client.desktop\" \"\${_entry}\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications/velmora_client.desktop\")
")
