# The documentation's own tests (label docs): the tables of the protocol
# reference against the client and the wire library, the C++ of the guide, the
# reference pages and the README against docs/examples/ (the two examples, and
# every shorter block in snippets.cpp, which the build compiles), and the
# examples built and played against the real client.
set(VELLITOR_DOCS_DIR ${CMAKE_CURRENT_LIST_DIR})

if(VELLITOR_BUILD_TESTS AND TARGET vtest_harness)
  find_package(GTest REQUIRED)  # imported targets belong to a directory: tests/ has its own
  vellitor_add_test(test_docs ${VELLITOR_DOCS_DIR}/docs_test.cpp LABELS docs LIBS vellitor_client)
  target_compile_definitions(test_docs PRIVATE VELLITOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()

if(VELLITOR_BUILD_TESTS AND TARGET vtest_harness AND TARGET vellitor_server)
  add_executable(minimal_server ${VELLITOR_DOCS_DIR}/examples/minimal_server.cpp)
  target_link_libraries(minimal_server PRIVATE vellitor_server)

  vellitor_add_test(test_minimal_server ${VELLITOR_DOCS_DIR}/minimal_server_test.cpp LABELS docs)
  target_compile_definitions(test_minimal_server PRIVATE MINIMAL_SERVER_PATH="$<TARGET_FILE:minimal_server>")
  add_dependencies(test_minimal_server minimal_server)
endif()

if(VELLITOR_BUILD_TESTS AND TARGET vtest_harness AND TARGET vellitor_server)
  add_executable(pong_server ${VELLITOR_DOCS_DIR}/examples/pong_server.cpp)
  target_link_libraries(pong_server PRIVATE vellitor_server)

  vellitor_add_test(test_pong_server ${VELLITOR_DOCS_DIR}/pong_server_test.cpp LABELS docs)
  target_compile_definitions(test_pong_server PRIVATE PONG_SERVER_PATH="$<TARGET_FILE:pong_server>")
  add_dependencies(test_pong_server pong_server)
endif()

# The documentation's shorter blocks of code, compiled (not linked) with
# test_docs: a block that no longer compiles breaks the build, and test_docs
# fails for a block under docs/ or in the README that is not in snippets.cpp.
if(VELLITOR_BUILD_TESTS AND TARGET test_docs AND TARGET vellitor_server)
  add_library(docs_snippets OBJECT ${VELLITOR_DOCS_DIR}/examples/snippets.cpp)
  target_link_libraries(docs_snippets PRIVATE vellitor_server GTest::gtest)
  add_dependencies(test_docs docs_snippets)
endif()
