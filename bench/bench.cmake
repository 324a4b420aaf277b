# vellitor_bench: one driver for the benchmarks, a suite per workload
# (bench/driver.cpp; `vellitor_bench SUITE --help`). Each suite is built where
# what it runs is built:
#   client    the real client on loopback against its in-process limits
#   capacity  players at 640x480 and 30 fps with real clients
#   flood     the server's log and its health port under floods
#   pipeline  a game across a delaying link, before and after pipelining
#   places    an attacker that greets and never reads, while players join
#   worlds    shared worlds: the tick's jitter and players per machine
#   balancer  game servers behind haproxy (deploy/haproxy.cfg) against direct
# scripts/bench.sh and the other scripts build it in Release and run a
# suite; CTest runs quick passes that only check that a suite gets through
# and prints its table. vellitor_crowd stays a program of its own, run
# against any running server (scripts/capacity.sh).
set(VELLITOR_BENCH_DIR ${CMAKE_CURRENT_LIST_DIR})
find_package(Threads REQUIRED)

# vellitor_crowd: a crowd of light clients that answer without drawing,
# players held at 30 fps and bytes a frame, against any running server.
# --rtt-ms puts kit's delaying proxy between.
add_executable(vellitor_crowd ${VELLITOR_BENCH_DIR}/crowd.cpp)
target_link_libraries(vellitor_crowd PRIVATE vellitor_kit_client Threads::Threads PkgConfig::VELLITOR_SERVER_SSL)

set(suites "")
add_executable(vellitor_bench ${VELLITOR_BENCH_DIR}/driver.cpp)
target_link_libraries(vellitor_bench PRIVATE vellitor_kit_client Threads::Threads)
if(TARGET vellitor)
  target_sources(vellitor_bench PRIVATE ${VELLITOR_BENCH_DIR}/client.cpp ${VELLITOR_BENCH_DIR}/link.cpp
                                        ${VELLITOR_BENCH_DIR}/limits.cpp ${VELLITOR_BENCH_DIR}/scene.cpp
                                        ${VELLITOR_BENCH_DIR}/workloads.cpp)
  target_link_libraries(vellitor_bench PRIVATE PkgConfig::SDL2 PkgConfig::SDL2_GFX PkgConfig::LZ4)
  target_compile_definitions(vellitor_bench PRIVATE VELLITOR_BENCH_CLIENT VELLITOR_BINARY_PATH="$<TARGET_FILE:vellitor>")
  add_dependencies(vellitor_bench vellitor)
  list(APPEND suites client)
else()
  vellitor_skip("vellitor_bench client and capacity (they run the client)")
endif()
if(TARGET vellitor_server)
  # flood reads the status port's internals.
  target_sources(vellitor_bench PRIVATE ${VELLITOR_BENCH_DIR}/flood.cpp ${VELLITOR_BENCH_DIR}/pipeline.cpp)
  target_link_libraries(vellitor_bench PRIVATE vellitor_server_internal)
  target_compile_definitions(vellitor_bench PRIVATE VELLITOR_BENCH_SERVER)
  list(APPEND suites flood pipeline)
  if(TARGET vellitor)
    target_sources(vellitor_bench PRIVATE ${VELLITOR_BENCH_DIR}/capacity.cpp)
    target_compile_definitions(vellitor_bench PRIVATE VELLITOR_BENCH_CAPACITY
                                                      VELLITOR_CLIENT_PATH="$<TARGET_FILE:vellitor>")
    list(APPEND suites capacity)
  endif()
endif()
if(TARGET vellitor_server AND TARGET vellitor-demo)
  target_sources(vellitor_bench PRIVATE ${VELLITOR_BENCH_DIR}/places.cpp ${VELLITOR_BENCH_DIR}/worlds.cpp
                                        ${VELLITOR_BENCH_DIR}/balancer.cpp)
  target_link_libraries(vellitor_bench PRIVATE vellitor_demo_game)
  find_program(HAPROXY_EXECUTABLE haproxy PATHS /usr/sbin /sbin)
  if(NOT HAPROXY_EXECUTABLE)
    set(VELLITOR_HAPROXY_PATH /usr/sbin/haproxy)  # not installed yet: scripts/install-deps.sh
  else()
    set(VELLITOR_HAPROXY_PATH ${HAPROXY_EXECUTABLE})
  endif()
  target_compile_definitions(vellitor_bench PRIVATE VELLITOR_BENCH_DEMO VELLITOR_BENCH_BALANCER
                             VELLITOR_DEMO_PATH="$<TARGET_FILE:vellitor-demo>"
                             VELLITOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                             VELLITOR_CROWD_PATH="$<TARGET_FILE:vellitor_crowd>"
                             HAPROXY_PATH="${VELLITOR_HAPROXY_PATH}")
  add_dependencies(vellitor_bench vellitor-demo vellitor_crowd)
  list(APPEND suites places worlds balancer)
endif()

if(VELLITOR_BUILD_TESTS)
  # Quick passes: every row of each table, the last one included.
  if(client IN_LIST suites)
    add_test(NAME bench_smoke COMMAND vellitor_bench client --quick)
    set_tests_properties(bench_smoke PROPERTIES LABELS bench TIMEOUT 300
                         PASS_REGULAR_EXPRESSION "Frames: 640x480.*decoded straight into the texture.*Frames: closed loop.*Points, 255-point packets.*Mouse round trip, idle client.*Audio: 4096-byte chunks.*Idle client, share.*Resident memory.*RSS at each tenth")
  endif()
  if(pipeline IN_LIST suites)
    add_test(NAME bench_pipeline_smoke COMMAND vellitor_bench pipeline --quick)
    set_tests_properties(bench_pipeline_smoke PROPERTIES LABELS bench TIMEOUT 300
                         PASS_REGULAR_EXPRESSION "\\| 200 ms \\| after \\|.*Bytes/s per player")
  endif()
  if(worlds IN_LIST suites)
    add_test(NAME bench_worlds_smoke COMMAND vellitor_bench worlds --quick)
    set_tests_properties(bench_worlds_smoke PROPERTIES LABELS bench TIMEOUT 300
                         PASS_REGULAR_EXPRESSION "bare 30 Hz timer.*Players per machine.*\\| 8 \\| 1 \\|")
  endif()
  if(balancer IN_LIST suites AND HAPROXY_EXECUTABLE)
    add_test(NAME bench_balancer_smoke COMMAND vellitor_bench balancer --quick)
    # Both tables, both ways; a server, haproxy or the crowd that did not
    # start or answer says so and fails it, as does a sanitizer's report.
    set_tests_properties(bench_balancer_smoke PROPERTIES LABELS bench TIMEOUT 300
                         PASS_REGULAR_EXPRESSION "\\| 8 \\| through haproxy \\|.*\\| 16 \\| through haproxy, 2 servers \\|"
                         FAIL_REGULAR_EXPRESSION "vellitor_bench balancer: |did not start|did not pass|Sanitizer|runtime error")
  endif()
endif()
