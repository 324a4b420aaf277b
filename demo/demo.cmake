# vellitor-demo, a small game served with the server library, and
# vellitor-shot, which saves a screenshot of it as PNG.
# The game without the network, for the server and for unit tests.
# It draws through the server library's Canvas, and its text with the library's font.
add_library(vellitor_demo_game STATIC demo/game.cpp demo/sky.cpp demo/sprites.cpp demo/synth.cpp)
target_include_directories(vellitor_demo_game PUBLIC ${PROJECT_SOURCE_DIR}/demo)
target_link_libraries(vellitor_demo_game PUBLIC vellitor_server)

add_executable(vellitor-demo demo/main.cpp)
target_link_libraries(vellitor-demo PRIVATE vellitor_demo_game vellitor_server)

find_package(ZLIB REQUIRED)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
add_library(vellitor_demo_shot STATIC demo/shot/png.cpp demo/shot/bmp.cpp demo/shot/xcapture.cpp)
target_include_directories(vellitor_demo_shot PUBLIC ${PROJECT_SOURCE_DIR}/demo/shot)
target_link_libraries(vellitor_demo_shot PUBLIC PkgConfig::SDL2 PkgConfig::X11 ZLIB::ZLIB)
add_executable(vellitor-shot demo/shot/main.cpp)
target_link_libraries(vellitor-shot PRIVATE vellitor_demo_shot)
