# The build itself (label build). build_server_only: the server library
# configured, built and installed without the client and without SDL in
# pkg-config's sight (tests/package/server_only_test.sh), in a fresh build
# directory of its own, the server library's targets alone. It compiles, so
# it may take minutes on a loaded machine. The sanitizer build skips it: the
# build it makes is its own, the same in both.
if(VELLITOR_SANITIZE)
  add_test(NAME build_server_only COMMAND sh -c "echo 'skipped in the sanitizer build: the plain build runs it'; exit 77")
  set_tests_properties(build_server_only PROPERTIES LABELS build SKIP_RETURN_CODE 77)
  return()
endif()
add_test(NAME build_server_only
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package/server_only_test.sh ${PROJECT_SOURCE_DIR}
                 ${PROJECT_BINARY_DIR}/server-only ${CMAKE_GENERATOR})
set_tests_properties(build_server_only PROPERTIES LABELS build TIMEOUT 900)
