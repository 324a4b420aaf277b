vellitor_add_test(test_keyboard_report keyboard_report_test.cpp LABELS input LIBS vellitor_client)
vellitor_add_test(test_input input_test.cpp LABELS input)
