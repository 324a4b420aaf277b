# Window control on a private X server, properties watched with Xlib.
vellitor_add_test(test_window window_test.cpp LABELS window LIBS PkgConfig::X11 vellitor_client)
