# vellitor_kit: what the tests, the benchmarks and the tools share, without
# GoogleTest or SDL: loopback listeners, starting programs, and reading
# /proc. Internal: linked into our own programs, never installed.
add_library(vellitor_kit STATIC kit/net.cpp kit/process.cpp kit/proc.cpp)
target_include_directories(vellitor_kit PUBLIC ${PROJECT_SOURCE_DIR}/kit/include)
