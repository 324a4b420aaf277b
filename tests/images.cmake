# Compressed images. Xlib: one case reads window pixels on a private X server.
vellitor_add_test(test_images image_test.cpp LABELS images LIBS PkgConfig::X11)
