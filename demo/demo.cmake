# vellitor-demo, a small game served with the server library, and
# vellitor-shot, which saves a screenshot of it as PNG.
# The game without the network, for the server and for unit tests.
add_library(vellitor_demo_game STATIC demo/game.cpp demo/sky.cpp demo/sprites.cpp demo/synth.cpp demo/font.cpp)
target_include_directories(vellitor_demo_game PUBLIC ${PROJECT_SOURCE_DIR}/demo)
target_link_libraries(vellitor_demo_game PUBLIC vellitor_protocol)

add_executable(vellitor-demo demo/main.cpp)
target_link_libraries(vellitor-demo PRIVATE vellitor_demo_game vellitor_server)

# vellitor-shot reads the frames SDL's dummy driver saves with SDL itself, and
# windows on an X display with Xlib where libx11 is found (--window is refused
# without it).
if(TARGET PkgConfig::SDL2)
  find_package(ZLIB REQUIRED)
  pkg_check_modules(X11 QUIET IMPORTED_TARGET x11)
  add_library(vellitor_demo_shot STATIC demo/shot/png.cpp demo/shot/bmp.cpp demo/shot/xcapture.cpp)
  target_include_directories(vellitor_demo_shot PUBLIC ${PROJECT_SOURCE_DIR}/demo/shot)
  target_link_libraries(vellitor_demo_shot PUBLIC PkgConfig::SDL2 ZLIB::ZLIB)
  if(X11_FOUND)
    target_compile_definitions(vellitor_demo_shot PUBLIC VELLITOR_SHOT_X11)
    target_link_libraries(vellitor_demo_shot PUBLIC PkgConfig::X11)
  else()
    message(STATUS "libx11 not found: vellitor-shot is built without --window")
  endif()
  add_executable(vellitor-shot demo/shot/main.cpp)
  target_link_libraries(vellitor-shot PRIVATE vellitor_demo_shot)
else()
  vellitor_skip("vellitor-shot (it reads frames with SDL)")
endif()
