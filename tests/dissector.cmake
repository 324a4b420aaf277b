# The Wireshark dissector (tools/wireshark/vellitor.lua) under tshark, over
# captures written from the wire encoder; its LZ4 check against liblz4. Skips
# when tshark is missing.
vellitor_add_test(test_dissector dissector_test.cpp LABELS dissector LIBS PkgConfig::LZ4)
target_compile_definitions(test_dissector PRIVATE VELLITOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
