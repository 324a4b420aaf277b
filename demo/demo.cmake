# vellitor-demo, a small game served with the server library.
# The game without the network, for the server and for unit tests.
# It draws through the server library's Canvas, and its text with the library's font.
add_library(vellitor_demo_game STATIC demo/game.cpp demo/sky.cpp demo/sprites.cpp demo/synth.cpp)
target_include_directories(vellitor_demo_game PUBLIC ${PROJECT_SOURCE_DIR}/demo)
target_link_libraries(vellitor_demo_game PUBLIC vellitor_server)

add_executable(vellitor-demo demo/main.cpp)
target_link_libraries(vellitor-demo PRIVATE vellitor_demo_game vellitor_server)
