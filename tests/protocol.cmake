# The wire library: decoders and reply encoders against the client's own
# report builders, framing against the encoder.
vellitor_add_test(test_protocol protocol_test.cpp LABELS protocol LIBS vellitor_client)
