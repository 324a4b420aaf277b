# The server library for game authors: sessions with Vellitor clients, on
# the one wire library.
find_package(Threads REQUIRED)
# The runtime: Boost.Asio's event loops (headers) and Boost.Context's fibers.
find_package(Boost 1.74 REQUIRED COMPONENTS context)
add_library(vellitor_server STATIC server/src/reactor.cpp server/src/net.cpp server/src/session.cpp server/src/server.cpp
                                   server/src/log.cpp server/src/throttle.cpp server/src/world.cpp server/src/proxy_header.cpp
                                   server/src/metrics.cpp server/src/status_port.cpp server/src/tls.cpp
                                   # The everyday helpers: text, keys, sound, signals, canvases.
                                   server/src/text.cpp server/src/keys.cpp server/src/audio.cpp
                                   server/src/signals.cpp server/src/draw.cpp)
target_include_directories(vellitor_server PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/server/include>
                                               $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
# TLS on the players' connections: OpenSSL.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VELLITOR_SERVER_SSL REQUIRED IMPORTED_TARGET openssl)
target_link_libraries(vellitor_server PUBLIC vellitor_protocol Boost::context Threads::Threads
                                      PkgConfig::VELLITOR_SERVER_SSL)
# For the library's own tests and fuzz target: a session over any socket.
add_library(vellitor_server_internal INTERFACE)
target_include_directories(vellitor_server_internal INTERFACE ${PROJECT_SOURCE_DIR}/server/src)
target_link_libraries(vellitor_server_internal INTERFACE vellitor_server)
# For the same: a session over a socket pair whose other end the caller's
# client plays (kit/include/kit/session_pair.h).
add_library(vellitor_kit_session_pair STATIC kit/session_pair.cpp)
target_include_directories(vellitor_kit_session_pair PUBLIC ${PROJECT_SOURCE_DIR}/kit/include)
target_link_libraries(vellitor_kit_session_pair PUBLIC vellitor_server_internal)
