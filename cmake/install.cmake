# What `cmake --install` puts where (GNUInstallDirs, relative to the prefix):
#
#   bin/                          vellitor, vellitor-shot (with the client,
#                                 VELLITOR_BUILD_CLIENT), and vellitor-record,
#                                 vellitor-replay when built
#   games/                        vellitor-demo
#   include/vellitor/             protocol.h types.h byteorder.h encode.h decode.h; server.h and what
#                                 it brings (session.h draw.h input.h error.h log.h), world.h audio.h
#                                 signals.h; keys.h text.h canvas.h, kept for one release
#   lib*/libvellitor_{server,protocol}.a
#   lib*/pkgconfig/vellitor-server.pc
#   lib*/cmake/Vellitor/          find_package(Vellitor): Vellitor::server, Vellitor::protocol
#   share/man/man{1,6,7}/         one page per program, vellitor-protocol(7); gzipped
#   share/doc/vellitor/           copyright, the protocol reference, the server guide and its two
#                                 examples, the reference (reference/), how the library works, the
#                                 guide to running behind a load balancer, performance, building, the
#                                 demo, the web client, testing, and the recording format
#   share/vellitor/wireshark/     the Lua dissector
#
# and the Debian package of the same (CPack, `cpack -G DEB`; scripts/package.sh).
# Test programs, benchmarks and fuzzers are not installed.
include(CMakePackageConfigHelpers)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)
set(VELLITOR_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

# Programs. The demo is a game, and Debian keeps games apart. Each goes on the
# list that a stripped install strips further (below).
set(VELLITOR_STRIP_FILES "")
macro(vellitor_install_program target destination)
  if(TARGET ${target})
    install(TARGETS ${target} RUNTIME DESTINATION ${destination})
    list(APPEND VELLITOR_STRIP_FILES ${destination}/$<TARGET_FILE_NAME:${target}>)
  endif()
endmacro()
vellitor_install_program(vellitor ${CMAKE_INSTALL_BINDIR})
vellitor_install_program(vellitor-demo ${VELLITOR_INSTALL_GAMESDIR})
vellitor_install_program(vellitor-shot ${CMAKE_INSTALL_BINDIR})
vellitor_install_program(vellitor-record ${CMAKE_INSTALL_BINDIR})
vellitor_install_program(vellitor-replay ${CMAKE_INSTALL_BINDIR})

# The server library and the wire library under it, for game authors.
if(TARGET vellitor_server)
  # Static, and linkable into position-independent executables and shared
  # libraries of the game's own.
  set_target_properties(vellitor_protocol PROPERTIES EXPORT_NAME protocol POSITION_INDEPENDENT_CODE ON)
  set_target_properties(vellitor_server PROPERTIES EXPORT_NAME server POSITION_INDEPENDENT_CODE ON)
  # The same names for a project that has this repository as a subdirectory.
  add_library(Vellitor::protocol ALIAS vellitor_protocol)
  add_library(Vellitor::server ALIAS vellitor_server)

  install(TARGETS vellitor_server vellitor_protocol EXPORT VellitorTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  list(APPEND VELLITOR_STRIP_FILES ${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:vellitor_server>
                                   ${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:vellitor_protocol>)
  install(FILES protocol/include/vellitor/protocol.h protocol/include/vellitor/types.h
                protocol/include/vellitor/byteorder.h
                protocol/include/vellitor/encode.h protocol/include/vellitor/decode.h
                server/include/vellitor/server.h server/include/vellitor/session.h
                server/include/vellitor/draw.h server/include/vellitor/input.h server/include/vellitor/error.h
                server/include/vellitor/log.h server/include/vellitor/world.h server/include/vellitor/audio.h
                server/include/vellitor/signals.h
                server/include/vellitor/keys.h server/include/vellitor/text.h server/include/vellitor/canvas.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vellitor)

  set(VELLITOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vellitor)
  install(EXPORT VellitorTargets NAMESPACE Vellitor:: DESTINATION ${VELLITOR_CMAKE_DIR})
  configure_package_config_file(cmake/VellitorConfig.cmake.in ${PROJECT_BINARY_DIR}/VellitorConfig.cmake
                                INSTALL_DESTINATION ${VELLITOR_CMAKE_DIR})
  # 0.x: a minor version may break the interface.
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/VellitorConfigVersion.cmake
                                   COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/VellitorConfig.cmake ${PROJECT_BINARY_DIR}/VellitorConfigVersion.cmake
          DESTINATION ${VELLITOR_CMAKE_DIR})

  # The prefix as the .pc file's own place says, so that an install moved
  # elsewhere (or made with `cmake --install --prefix`) still points at itself;
  # plain /usr for a system package.
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(VELLITOR_PC_PREFIX "/usr")
  else()
    file(RELATIVE_PATH rel ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
    string(REGEX REPLACE "/$" "" rel "${rel}")
    set(VELLITOR_PC_PREFIX "\${pcfiledir}/${rel}")
  endif()
  configure_file(cmake/vellitor-server.pc.in ${PROJECT_BINARY_DIR}/vellitor-server.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/vellitor-server.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

  # The guides as they are in docs/, with every file they link at the same
  # place next to them (tests/package/doc_links.sh checks it).
  install(FILES docs/protocol.md docs/server.md docs/internals.md docs/deploy.md docs/performance.md
                docs/building.md docs/demo.md docs/web.md docs/testing.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The server library's reference, a page per public header.
  install(DIRECTORY docs/reference/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/reference FILES_MATCHING PATTERN "*.md")
  install(FILES docs/examples/minimal_server.cpp docs/examples/pong_server.cpp
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()
install(FILES ${VELLITOR_PACKAGING_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(TARGET vellitor-record)
  install(FILES docs/recording.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# The Wireshark dissector is data, loaded on demand (`tshark -X lua_script:FILE`)
# or copied into a plugin folder by whoever wants it at every start.
install(FILES tools/wireshark/vellitor.lua DESTINATION ${CMAKE_INSTALL_DATADIR}/vellitor/wireshark)

# Man pages, compressed at build time (gzip -n: no name or time stamp, so the
# same page gives the same bytes). A program's page goes with the program.
set(VELLITOR_MAN_PAGES vellitor-protocol.7)
foreach(page vellitor.1 vellitor-demo.6 vellitor-shot.1 vellitor-record.1 vellitor-replay.1)
  string(REGEX REPLACE "\\.[0-9]$" "" program ${page})
  if(TARGET ${program})
    list(APPEND VELLITOR_MAN_PAGES ${page})
  endif()
endforeach()
set(VELLITOR_MAN_GZ "")
foreach(page ${VELLITOR_MAN_PAGES})
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${page})
  set(gz ${PROJECT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${gz}
                     COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/${page} ${PROJECT_BINARY_DIR}/man/${page}
                     COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/man/${page}
                     DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}
                     COMMENT "Compressing man page ${page}" VERBATIM)
  list(APPEND VELLITOR_MAN_GZ ${gz})
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(vellitor_man ALL DEPENDS ${VELLITOR_MAN_GZ})

# A stripped install (`cmake --install --strip`, and CPack, which strips) also
# drops the compiler's comments from the programs and the debug information
# from the static libraries, as Debian's own packages do.
if(CMAKE_STRIP)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(f ${VELLITOR_STRIP_FILES})
        set(flags --remove-section=.comment --remove-section=.note)
        if(f MATCHES [[\\.a$]])
          list(APPEND flags --strip-debug --enable-deterministic-archives)
        endif()
        execute_process(COMMAND \"${CMAKE_STRIP}\" \${flags} \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${f}\"
                        RESULT_VARIABLE failed)
        if(failed)
          message(FATAL_ERROR \"strip failed on \${f}\")
        endif()
      endforeach()
    endif()")
endif()

# CPack's settings belong to the top project: not when this one is a subdirectory.
if(CMAKE_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR)
  include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
endif()
