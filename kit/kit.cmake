# The support libraries of the tests, the benchmarks, the tools and the
# fuzzers: nothing else compiles another folder's sources. Internal: linked
# into our own programs, never installed.
#
# vellitor_kit, without GoogleTest, SDL or the wire library: the command-line
# parser, loopback listeners and connections, a delaying proxy, starting
# programs, reading /proc, haproxy in front of game servers, PROXY v2 headers
# as a balancer writes them, and percentiles and summaries of samples for the
# benchmarks' tables.
find_package(Threads REQUIRED)
add_library(vellitor_kit STATIC kit/options.cpp kit/net.cpp kit/delay_proxy.cpp kit/process.cpp kit/proc.cpp kit/capture.cpp
                                kit/balancer.cpp kit/stats.cpp)
target_include_directories(vellitor_kit PUBLIC ${PROJECT_SOURCE_DIR}/kit/include)
# The PROXY v2 encoder is proxy/'s, which the web gateway uses too.
target_link_libraries(vellitor_kit PUBLIC Threads::Threads vellitor_proxy_v2)

# vellitor_kit_client: the scripted fake client (kit/include/kit/fake_client.h),
# which reads and answers through the wire library.
add_library(vellitor_kit_client STATIC kit/fake_client.cpp)
target_link_libraries(vellitor_kit_client PUBLIC vellitor_kit vellitor_protocol)

# The TLS front that the client's TLS tests put before a plaintext test
# server. It needs OpenSSL, which the client looks for.
if(TARGET PkgConfig::OPENSSL)
  add_library(vellitor_kit_tls STATIC kit/tls_front.cpp)
  target_link_libraries(vellitor_kit_tls PUBLIC vellitor_kit PkgConfig::OPENSSL Threads::Threads)
endif()
