# The server library against the real client, and against hostile clients
# played by raw sockets.
if(TARGET vellitor_server)
  vellitor_add_test(test_server server_test.cpp LABELS server LIBS vellitor_server)
  vellitor_add_test(test_server_hostile server_hostile_test.cpp LABELS server LIBS vellitor_server_internal)
  vellitor_add_test(test_proxy_header proxy_header_test.cpp LABELS server LIBS vellitor_server_internal)
  vellitor_add_test(test_status_http status_http_test.cpp LABELS server LIBS vellitor_server_internal)
endif()
