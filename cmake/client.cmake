# The client: the vellitor executable, and the same code as a library (without
# the entry point) for unit tests and fuzzers. It alone needs SDL (and
# OpenSSL): nothing looks for them when VELLITOR_BUILD_CLIENT is off.
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(SDL2_NET REQUIRED IMPORTED_TARGET SDL2_net)
pkg_check_modules(SDL2_GFX REQUIRED IMPORTED_TARGET SDL2_gfx)
# TLS for hosts given as tls:HOST.
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
find_library(SDL2MAIN_LIBRARY SDL2main HINTS ${SDL2_LIBRARY_DIRS})

set(VELLITOR_MODULES src/draw.cpp src/audio.cpp src/input.cpp src/tls.cpp)
set(VELLITOR_CLIENT_DEPS vellitor_protocol PkgConfig::SDL2 PkgConfig::SDL2_NET PkgConfig::SDL2_GFX PkgConfig::LZ4
                         PkgConfig::OPENSSL)

# Where SDL has an X11 video driver, the title code writes window properties
# with Xlib itself.
include(CheckSymbolExists)
set(CMAKE_REQUIRED_INCLUDES ${SDL2_INCLUDE_DIRS})
check_symbol_exists(SDL_VIDEO_DRIVER_X11 SDL_config.h VELLITOR_SDL_HAS_X11)
unset(CMAKE_REQUIRED_INCLUDES)
if(VELLITOR_SDL_HAS_X11)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
  list(APPEND VELLITOR_CLIENT_DEPS PkgConfig::X11)
endif()

add_library(vellitor_modules OBJECT ${VELLITOR_MODULES})
target_link_libraries(vellitor_modules PUBLIC ${VELLITOR_CLIENT_DEPS})

add_executable(vellitor src/main.cpp)
target_link_libraries(vellitor PRIVATE vellitor_modules ${VELLITOR_CLIENT_DEPS})
if(SDL2MAIN_LIBRARY)
  target_link_libraries(vellitor PRIVATE ${SDL2MAIN_LIBRARY})
endif()

add_library(vellitor_client STATIC src/main.cpp)
target_compile_definitions(vellitor_client PRIVATE VELLITOR_NO_ENTRY)
target_include_directories(vellitor_client PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vellitor_client PUBLIC vellitor_modules ${VELLITOR_CLIENT_DEPS})
