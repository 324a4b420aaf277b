# The wire format: constants for everyone, encoders for the server side.
add_library(vellitor_protocol INTERFACE)
target_include_directories(vellitor_protocol INTERFACE ${PROJECT_SOURCE_DIR}/protocol/include)

add_library(vellitor_wire STATIC protocol/src/encode.cpp)
target_link_libraries(vellitor_wire PUBLIC vellitor_protocol PRIVATE PkgConfig::LZ4)
