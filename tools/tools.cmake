# Record and replay for game authors: vellitor-record sits between a client
# and a server and writes the session to a file; vellitor-replay plays such a
# file into a real client. Both read and write the format through
# vellitor_recording, which frames every byte with the wire library.
find_package(Threads REQUIRED)
add_library(vellitor_recording STATIC tools/recording.cpp tools/framer.cpp)
target_include_directories(vellitor_recording PUBLIC ${PROJECT_SOURCE_DIR}/tools)
target_link_libraries(vellitor_recording PUBLIC vellitor_protocol)

add_library(vellitor_tools_net STATIC tools/net.cpp)
target_include_directories(vellitor_tools_net PUBLIC ${PROJECT_SOURCE_DIR}/tools)

add_executable(vellitor-record tools/record.cpp)
target_link_libraries(vellitor-record PRIVATE vellitor_recording vellitor_tools_net Threads::Threads)

add_executable(vellitor-replay tools/replay.cpp)
target_link_libraries(vellitor-replay PRIVATE vellitor_recording vellitor_tools_net)
