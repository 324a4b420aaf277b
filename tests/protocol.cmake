# The wire library: decoders and reply encoders against the client's own
# report builders, framing against the encoder.
vellitor_add_test(test_protocol protocol_test.cpp LABELS protocol LIBS vellitor_client)
# The web client's hand-written copy of the wire table, read as text against
# protocol.h and the native key codes; needs neither npm nor a browser, so it
# runs in every build, with or without the web client.
vellitor_add_test(test_web_table web_table_test.cpp LABELS web LIBS vellitor_client)
target_compile_definitions(test_web_table PRIVATE VELLITOR_WEB_CLIENT_SRC="${PROJECT_SOURCE_DIR}/web/client/src")
