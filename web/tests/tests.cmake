# Tests of the web gateway and client (label web). They run in Debian's
# headless Chromium (scripts/install-deps.sh installs it); without it they
# fail, they are not skipped.
add_executable(vellitor_web_make_recordings ${VELLITOR_WEB_SRC}/tests/make_recordings.cpp)
target_link_libraries(vellitor_web_make_recordings PRIVATE vellitor_recording vellitor_protocol)

set(VELLITOR_WEB_RECORDINGS shapes ellipses images window misc)
set(recordings)
foreach(r ${VELLITOR_WEB_RECORDINGS})
  list(APPEND recordings ${CMAKE_BINARY_DIR}/web/recordings/${r}.vrec)
endforeach()
add_custom_command(
  OUTPUT ${recordings}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/web/recordings
  COMMAND vellitor_web_make_recordings ${CMAKE_BINARY_DIR}/web/recordings
  DEPENDS vellitor_web_make_recordings
  COMMENT "Writing the web tests' recordings"
  VERBATIM)
add_custom_target(vellitor-web-recordings ALL DEPENDS ${recordings})

set(VELLITOR_WEB_TEST_ENV
    VELLITOR_WEB_NPM=${VELLITOR_WEB_NPM} VELLITOR_BIN=$<TARGET_FILE:vellitor>
    VELLITOR_REPLAY=$<TARGET_FILE:vellitor-replay> VELLITOR_WEB=$<TARGET_FILE:vellitor-web>
    VELLITOR_WEB_ROOT=${VELLITOR_WEB_ROOT})
if(TARGET vellitor-demo)
  list(APPEND VELLITOR_WEB_TEST_ENV VELLITOR_DEMO=$<TARGET_FILE:vellitor-demo>)
endif()
foreach(r ${VELLITOR_WEB_RECORDINGS})
  add_test(NAME web_golden_${r} COMMAND ${VELLITOR_NODE} ${VELLITOR_WEB_SRC}/tests/golden_test.cjs
                                        ${CMAKE_BINARY_DIR}/web/recordings/${r}.vrec)
  set_tests_properties(web_golden_${r} PROPERTIES LABELS web TIMEOUT 300 ENVIRONMENT "${VELLITOR_WEB_TEST_ENV}")
endforeach()
set(VELLITOR_WEB_NODE_TESTS input gateway)
if(TARGET vellitor-demo)
  # Who the demo sees behind the gateway, and TLS.
  list(APPEND VELLITOR_WEB_NODE_TESTS forwarding)
endif()
foreach(t ${VELLITOR_WEB_NODE_TESTS})
  if(EXISTS ${VELLITOR_WEB_SRC}/tests/${t}_test.cjs)
    add_test(NAME web_${t} COMMAND ${VELLITOR_NODE} ${VELLITOR_WEB_SRC}/tests/${t}_test.cjs)
    set_tests_properties(web_${t} PROPERTIES LABELS web TIMEOUT 300 ENVIRONMENT "${VELLITOR_WEB_TEST_ENV}")
  endif()
endforeach()

# The gateway's parts in C++: the forwarding headers it trusts, and the PROXY
# v2 headers it sends as the game server's parser reads them.
find_package(GTest REQUIRED)
include(GoogleTest)
add_executable(test_web_gateway ${VELLITOR_WEB_SRC}/tests/forwarded_test.cpp)
target_link_libraries(test_web_gateway PRIVATE vellitor_gateway GTest::gtest_main)
if(TARGET vellitor_server_internal)
  target_sources(test_web_gateway PRIVATE ${VELLITOR_WEB_SRC}/tests/proxy_v2_test.cpp)
  target_link_libraries(test_web_gateway PRIVATE vellitor_proxy_v2 vellitor_server_internal)
endif()
gtest_discover_tests(test_web_gateway DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS web)

# The LZ4 decoder against liblz4 on blocks good and bad.
add_executable(vellitor_web_lz4_cases ${VELLITOR_WEB_SRC}/tests/lz4_cases.cpp)
target_link_libraries(vellitor_web_lz4_cases PRIVATE PkgConfig::LZ4)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/web/lz4_cases.bin
  COMMAND vellitor_web_lz4_cases ${CMAKE_BINARY_DIR}/web/lz4_cases.bin 20000 1
  DEPENDS vellitor_web_lz4_cases
  VERBATIM)
add_custom_target(vellitor-web-lz4-cases ALL DEPENDS ${CMAKE_BINARY_DIR}/web/lz4_cases.bin)
add_test(NAME web_lz4 COMMAND ${VELLITOR_NODE} ${VELLITOR_WEB_SRC}/tests/lz4_test.cjs ${CMAKE_BINARY_DIR}/web/lz4_cases.bin)
set_tests_properties(web_lz4 PROPERTIES LABELS web TIMEOUT 300 ENVIRONMENT "${VELLITOR_WEB_TEST_ENV}")
