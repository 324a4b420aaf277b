# The wire format, one library for everyone: constants and byte-order helpers
# (header-only, all the client needs), the encoder and the decoders.
add_library(vellitor_protocol STATIC protocol/src/encode.cpp protocol/src/decode.cpp)
target_include_directories(vellitor_protocol PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/protocol/include>
                                                 $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(vellitor_protocol PRIVATE PkgConfig::LZ4)
