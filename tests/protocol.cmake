vellitor_add_test(test_protocol protocol_test.cpp LABELS protocol)
