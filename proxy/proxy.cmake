# vellitor_proxy_v2: PROXY protocol version 2 headers as a balancer writes
# them, for the web gateway (in front of each browser's connection to the game
# server) and for the kit's tests and fuzzers that play a balancer. Internal:
# linked into our own programs, never installed.
add_library(vellitor_proxy_v2 STATIC ${PROJECT_SOURCE_DIR}/proxy/proxy_v2.cpp)
target_include_directories(vellitor_proxy_v2 PUBLIC ${PROJECT_SOURCE_DIR}/proxy/include)
