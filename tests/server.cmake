# The server library against the real client, and against hostile clients
# played by raw sockets.
if(TARGET vellitor_server)
  vellitor_add_test(test_server server_test.cpp LABELS server LIBS vellitor_server)
  vellitor_add_test(test_server_hostile server_hostile_test.cpp LABELS server LIBS vellitor_server_internal)
endif()
if(TARGET vellitor_server)
  vellitor_add_test(test_server_attacks server_attack_test.cpp LABELS server hostile LIBS vellitor_server)
  vellitor_add_test(test_server_encode server_encode_test.cpp LABELS server LIBS vellitor_server_internal)
endif()
# Shared worlds: placement and ticks without sockets, and served to clients.
if(TARGET vellitor_server)
  vellitor_add_test(test_world world_test.cpp LABELS server LIBS vellitor_server_internal)
endif()
if(TARGET vellitor_server)
  vellitor_add_test(test_world_server world_server_test.cpp LABELS server LIBS vellitor_server)
endif()
# Pipelined sessions: replies in order over a socket pair, and frame rate,
# key latency and time-outs across a link that delays every byte.
if(TARGET vellitor_server)
  vellitor_add_test(test_server_pipeline server_pipeline_test.cpp LABELS server LIBS vellitor_server_internal SERIAL)
endif()
