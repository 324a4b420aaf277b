# The server library against the real client, against hostile clients played
# by raw sockets, and across links that delay every byte.
if(TARGET vellitor_server)
  vellitor_add_test(test_server server_test.cpp LABELS server LIBS vellitor_server)
  # A game's translation unit with every installed header and common names
  # of its own: it fails to build when a header leaks a name.
  vellitor_add_test(test_public_headers public_headers_test.cpp LABELS server LIBS vellitor_server)
  vellitor_add_test(test_server_hostile server_hostile_test.cpp LABELS server LIBS vellitor_kit_session_pair)
  vellitor_add_test(test_server_attacks server_attack_test.cpp LABELS server hostile LIBS vellitor_server)
  vellitor_add_test(test_server_encode server_encode_test.cpp LABELS server LIBS vellitor_kit_session_pair)
  vellitor_add_test(test_server_tls server_tls_test.cpp LABELS server hostile LIBS vellitor_server vellitor_kit_tls vellitor_kit_client)
  # The everyday helpers (text, canvases, keys, audio) without a client, and
  # stopping on signals in a program of its own.
  vellitor_add_test(test_server_helpers server_helpers_test.cpp LABELS server LIBS vellitor_kit_session_pair)
  add_executable(signals_probe signals_probe.cpp)
  target_link_libraries(signals_probe PRIVATE vellitor_server)
  vellitor_add_test(test_server_signals server_signals_test.cpp LABELS server)
  target_compile_definitions(test_server_signals PRIVATE SIGNALS_PROBE_PATH="$<TARGET_FILE:signals_probe>")
  add_dependencies(test_server_signals signals_probe)
  # Shared worlds: placement and ticks without sockets, and served to clients.
  vellitor_add_test(test_world world_test.cpp LABELS server LIBS vellitor_server_internal)
  vellitor_add_test(test_world_server world_server_test.cpp LABELS server LIBS vellitor_server)
  # Many games on one game thread: their rates, their comings and goings,
  # and the exceptions they handle.
  vellitor_add_test(test_server_game_threads server_game_threads_test.cpp LABELS server LIBS vellitor_server)
  vellitor_add_test(test_proxy_header proxy_header_test.cpp LABELS server LIBS vellitor_server_internal)
  # The metrics text as Prometheus reads it.
  vellitor_add_test(test_metrics metrics_test.cpp LABELS server LIBS vellitor_server_internal)
  # The health port on a socket: what it answers, its deadline and bound,
  # and a crowd of silent connections.
  vellitor_add_test(test_status_port status_port_test.cpp LABELS server hostile LIBS vellitor_server_internal)
  # The log under a flood from several threads, its stderr a pipe the test reads.
  vellitor_add_test(test_server_log server_log_test.cpp LABELS server LIBS vellitor_server)
  # Pipelined sessions: replies in order over a socket pair, and frame rate,
  # key latency and time-outs across a link that delays every byte.
  vellitor_add_test(test_server_pipeline server_pipeline_test.cpp LABELS server LIBS vellitor_kit_session_pair
                    SERIAL)
endif()
