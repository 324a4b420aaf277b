# Compressed images and window control. Xlib: some cases read window pixels
# or watch window properties on a private X server.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
vellitor_add_test(test_images image_test.cpp LABELS images LIBS PkgConfig::X11)
vellitor_add_test(test_window window_test.cpp LABELS window LIBS PkgConfig::X11)
