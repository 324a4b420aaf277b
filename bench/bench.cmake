# vellitor_bench: the real client on loopback against its in-process limits.
# scripts/bench.sh builds it in Release and runs it; CTest runs a quick pass
# that only checks that it gets through every workload and prints its table.
set(VELLITOR_BENCH_DIR ${CMAKE_CURRENT_LIST_DIR})

find_package(Threads REQUIRED)
if(TARGET vellitor)
  add_executable(vellitor_bench ${VELLITOR_BENCH_DIR}/main.cpp ${VELLITOR_BENCH_DIR}/link.cpp
                                ${VELLITOR_BENCH_DIR}/limits.cpp ${VELLITOR_BENCH_DIR}/scene.cpp
                                ${VELLITOR_BENCH_DIR}/workloads.cpp)
  target_link_libraries(vellitor_bench PRIVATE vellitor_protocol vellitor_kit PkgConfig::SDL2 PkgConfig::SDL2_GFX PkgConfig::LZ4
                                               Threads::Threads)
  target_compile_definitions(vellitor_bench PRIVATE VELLITOR_BINARY_PATH="$<TARGET_FILE:vellitor>")
  add_dependencies(vellitor_bench vellitor)

  if(VELLITOR_BUILD_TESTS)
    add_test(NAME bench_smoke COMMAND vellitor_bench --quick)
    # Every row of the table, the session summary last.
    set_tests_properties(bench_smoke PROPERTIES LABELS bench TIMEOUT 300
                         PASS_REGULAR_EXPRESSION "Frames: 640x480.*decoded straight into the texture.*Frames: closed loop.*Points, 255-point packets.*Mouse round trip, idle client.*Audio: 4096-byte chunks.*Idle client, share.*Resident memory.*RSS at each tenth")
  endif()
else()
  vellitor_skip("vellitor_bench (it runs the client)")
endif()

# vellitor_pipeline_bench: a game on the server library across a link that
# delays every byte, before and after pipelining (bench/pipeline.cpp). It
# shares the delaying proxy and the light client of the tests' support.
if(TARGET vellitor_server)
  add_executable(vellitor_pipeline_bench ${VELLITOR_BENCH_DIR}/pipeline.cpp
                                         ${PROJECT_SOURCE_DIR}/tests/support/delay_proxy.cpp
                                         ${PROJECT_SOURCE_DIR}/tests/support/light_client.cpp)
  target_include_directories(vellitor_pipeline_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(vellitor_pipeline_bench PRIVATE vellitor_server vellitor_kit Threads::Threads)
  if(TARGET vellitor-demo)
    target_compile_definitions(vellitor_pipeline_bench PRIVATE VELLITOR_DEMO_PATH="$<TARGET_FILE:vellitor-demo>")
    add_dependencies(vellitor_pipeline_bench vellitor-demo)
  endif()
  if(VELLITOR_BUILD_TESTS)
    add_test(NAME bench_pipeline_smoke COMMAND vellitor_pipeline_bench --quick)
    set_tests_properties(bench_pipeline_smoke PROPERTIES LABELS bench TIMEOUT 300
                         PASS_REGULAR_EXPRESSION "\\| 200 ms \\| after \\|.*Bytes/s per player")
  endif()
endif()

# vellitor_flood_bench: the server's log and its health port under floods
# (bench/flood.cpp): lines written a second and drop notices, and health
# checks answered among a crowd of silent connections.
if(TARGET vellitor_server)
  add_executable(vellitor_flood_bench ${VELLITOR_BENCH_DIR}/flood.cpp)
  target_link_libraries(vellitor_flood_bench PRIVATE vellitor_server_internal vellitor_kit Threads::Threads)
endif()

# vellitor_worlds_bench: shared worlds under load (bench/worlds.cpp): the
# tick's jitter with 8 players beside a bare timer, and players per machine
# on vellitor-demo with light clients.
if(TARGET vellitor_server AND TARGET vellitor-demo)
  add_executable(vellitor_worlds_bench ${VELLITOR_BENCH_DIR}/worlds.cpp
                                       ${PROJECT_SOURCE_DIR}/tests/support/light_client.cpp)
  target_include_directories(vellitor_worlds_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(vellitor_worlds_bench PRIVATE vellitor_server vellitor_demo_game vellitor_kit
                                                     Threads::Threads)
  target_compile_definitions(vellitor_worlds_bench PRIVATE VELLITOR_DEMO_PATH="$<TARGET_FILE:vellitor-demo>")
  add_dependencies(vellitor_worlds_bench vellitor-demo)
  if(VELLITOR_BUILD_TESTS)
    add_test(NAME bench_worlds_smoke COMMAND vellitor_worlds_bench --quick)
    set_tests_properties(bench_worlds_smoke PROPERTIES LABELS bench TIMEOUT 300
                         PASS_REGULAR_EXPRESSION "bare 30 Hz timer.*Players per machine.*\\| 8 \\| 1 \\|")
  endif()
endif()

# vellitor_places_bench: an attacker on one address that greets and never
# reads, against vellitor-demo as a child process, while players join from
# another (bench/places.cpp): the places it holds, and the joins that get in.
if(TARGET vellitor_server AND TARGET vellitor-demo)
  add_executable(vellitor_places_bench ${VELLITOR_BENCH_DIR}/places.cpp
                                       ${PROJECT_SOURCE_DIR}/tests/support/light_client.cpp)
  target_include_directories(vellitor_places_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(vellitor_places_bench PRIVATE vellitor_protocol vellitor_kit Threads::Threads)
  target_compile_definitions(vellitor_places_bench PRIVATE VELLITOR_DEMO_PATH="$<TARGET_FILE:vellitor-demo>")
  add_dependencies(vellitor_places_bench vellitor-demo)
endif()

# Server capacity. vellitor_capacity: how many players at 640x480 and 30 fps
# the machine holds, with real clients against a server in its own process.
if(TARGET vellitor_server AND TARGET vellitor)
  add_executable(vellitor_capacity ${VELLITOR_BENCH_DIR}/capacity.cpp)
  target_link_libraries(vellitor_capacity PRIVATE vellitor_server vellitor_kit)
  target_compile_definitions(vellitor_capacity PRIVATE VELLITOR_CLIENT_PATH="$<TARGET_FILE:vellitor>")
  add_dependencies(vellitor_capacity vellitor)
elseif(TARGET vellitor_server)
  vellitor_skip("vellitor_capacity (it runs real clients)")
endif()
# vellitor_crowd: a crowd of light clients that answer without drawing,
# players held at 30 fps and bytes a frame, against any running server
# (scripts/capacity.sh). --rtt-ms puts the tests' delaying proxy between.
add_executable(vellitor_crowd ${VELLITOR_BENCH_DIR}/crowd.cpp ${PROJECT_SOURCE_DIR}/tests/support/delay_proxy.cpp)
target_include_directories(vellitor_crowd PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(vellitor_crowd PRIVATE vellitor_protocol vellitor_kit Threads::Threads)

# vellitor_balancer_bench: game servers behind Debian's haproxy on loopback
# (deploy/haproxy.cfg) against direct connections (bench/balancer.cpp): round
# trip and frame intervals of a game on the server library, and players held
# by vellitor-demo with vellitor_crowd. scripts/balancer-bench.sh builds it in
# Release and runs it.
find_program(HAPROXY_EXECUTABLE haproxy PATHS /usr/sbin /sbin)
if(TARGET vellitor_server AND TARGET vellitor-demo AND TARGET vellitor_crowd)
  add_executable(vellitor_balancer_bench ${VELLITOR_BENCH_DIR}/balancer.cpp
                                         ${PROJECT_SOURCE_DIR}/tests/support/balancer.cpp
                                         ${PROJECT_SOURCE_DIR}/tests/support/light_client.cpp)
  target_include_directories(vellitor_balancer_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(vellitor_balancer_bench PRIVATE vellitor_server vellitor_kit Threads::Threads)
  if(NOT HAPROXY_EXECUTABLE)
    set(VELLITOR_HAPROXY_PATH /usr/sbin/haproxy)  # not installed yet: scripts/install-deps.sh
  else()
    set(VELLITOR_HAPROXY_PATH ${HAPROXY_EXECUTABLE})
  endif()
  target_compile_definitions(vellitor_balancer_bench PRIVATE VELLITOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                             VELLITOR_DEMO_PATH="$<TARGET_FILE:vellitor-demo>"
                             VELLITOR_CROWD_PATH="$<TARGET_FILE:vellitor_crowd>"
                             HAPROXY_PATH="${VELLITOR_HAPROXY_PATH}")
  add_dependencies(vellitor_balancer_bench vellitor-demo vellitor_crowd)
  if(VELLITOR_BUILD_TESTS AND HAPROXY_EXECUTABLE)
    add_test(NAME bench_balancer_smoke COMMAND vellitor_balancer_bench --quick)
    # Both tables, both ways; a server, haproxy or the crowd that did not
    # start or answer says so and fails it, as does a sanitizer's report.
    set_tests_properties(bench_balancer_smoke PROPERTIES LABELS bench TIMEOUT 300
                         PASS_REGULAR_EXPRESSION "\\| 8 \\| through haproxy \\|.*\\| 16 \\| through haproxy, 2 servers \\|"
                         FAIL_REGULAR_EXPRESSION "vellitor_balancer_bench: |did not start|did not pass|Sanitizer|runtime error")
  endif()
endif()
