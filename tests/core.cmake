vellitor_add_test(test_startup startup_test.cpp LABELS core)
