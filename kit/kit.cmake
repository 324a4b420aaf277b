# vellitor_kit: what the tests, the benchmarks and the tools share, without
# GoogleTest or SDL: loopback listeners, starting programs, reading /proc,
# PROXY v2 headers as a balancer writes them,
# and percentiles and summaries of samples for the benchmarks' tables.
# Internal: linked into our own programs, never installed.
add_library(vellitor_kit STATIC kit/net.cpp kit/process.cpp kit/proc.cpp kit/proxy.cpp kit/stats.cpp)
target_include_directories(vellitor_kit PUBLIC ${PROJECT_SOURCE_DIR}/kit/include)

# The TLS front that the client's TLS tests put before a plaintext test
# server. It needs OpenSSL, which the client looks for.
if(TARGET PkgConfig::OPENSSL)
  find_package(Threads REQUIRED)
  add_library(vellitor_kit_tls STATIC kit/tls_front.cpp)
  target_link_libraries(vellitor_kit_tls PUBLIC vellitor_kit PkgConfig::OPENSSL Threads::Threads)
endif()
