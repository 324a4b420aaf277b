# Tools for game authors. Record and replay: vellitor-record sits between a client
# and a server and writes the session to a file; vellitor-replay plays such a
# file into a real client. Both read and write the format through
# vellitor_recording, which frames every byte with the wire library.
find_package(Threads REQUIRED)
add_library(vellitor_recording STATIC tools/recording.cpp tools/framer.cpp)
target_include_directories(vellitor_recording PUBLIC ${PROJECT_SOURCE_DIR}/tools)
target_link_libraries(vellitor_recording PUBLIC vellitor_protocol)

add_library(vellitor_tools_net STATIC tools/net.cpp)
target_include_directories(vellitor_tools_net PUBLIC ${PROJECT_SOURCE_DIR}/tools)
target_link_libraries(vellitor_tools_net PRIVATE vellitor_kit)

add_executable(vellitor-record tools/record.cpp)
target_link_libraries(vellitor-record PRIVATE vellitor_recording vellitor_tools_net vellitor_kit Threads::Threads)

add_executable(vellitor-replay tools/replay.cpp)
target_link_libraries(vellitor-replay PRIVATE vellitor_recording vellitor_tools_net vellitor_kit)

# vellitor-shot saves a screenshot of a game as PNG. It reads the frames SDL's
# dummy driver saves with SDL itself, and windows on an X display with Xlib
# where libx11 is found (--window is refused without it).
if(TARGET PkgConfig::SDL2)
  find_package(ZLIB REQUIRED)
  pkg_check_modules(X11 QUIET IMPORTED_TARGET x11)
  add_library(vellitor_shot STATIC tools/shot/png.cpp tools/shot/bmp.cpp tools/shot/xcapture.cpp)
  target_include_directories(vellitor_shot PUBLIC ${PROJECT_SOURCE_DIR}/tools/shot)
  target_link_libraries(vellitor_shot PUBLIC PkgConfig::SDL2 ZLIB::ZLIB)
  if(X11_FOUND)
    target_compile_definitions(vellitor_shot PUBLIC VELLITOR_SHOT_X11)
    target_link_libraries(vellitor_shot PUBLIC PkgConfig::X11)
  else()
    message(STATUS "libx11 not found: vellitor-shot is built without --window")
  endif()
  add_executable(vellitor-shot tools/shot/main.cpp)
  target_link_libraries(vellitor-shot PRIVATE vellitor_shot vellitor_kit)
else()
  vellitor_skip("vellitor-shot (it reads frames with SDL)")
endif()
