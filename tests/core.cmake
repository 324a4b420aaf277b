vellitor_add_test(test_startup startup_test.cpp LABELS core)
vellitor_add_test(test_loop loop_test.cpp LABELS core)
vellitor_add_test(test_draw draw_test.cpp LABELS core)
vellitor_add_test(test_tls tls_test.cpp LABELS core LIBS vellitor_kit_tls)
