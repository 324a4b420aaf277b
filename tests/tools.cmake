# Record and replay: the tools between the real client and the demo game (when
# it is built), the proxy and the replayer against raw sockets, and the
# recording format's reader.
if(TARGET vellitor-record)
  vellitor_add_test(test_tools tools_test.cpp LABELS tools LIBS vellitor_recording)
  target_compile_definitions(test_tools PRIVATE VELLITOR_RECORD_PATH="$<TARGET_FILE:vellitor-record>"
                                                VELLITOR_REPLAY_PATH="$<TARGET_FILE:vellitor-replay>")
  add_dependencies(test_tools vellitor-record vellitor-replay)
  if(TARGET vellitor-demo)
    target_compile_definitions(test_tools PRIVATE VELLITOR_DEMO_PATH="$<TARGET_FILE:vellitor-demo>")
    add_dependencies(test_tools vellitor-demo)
  endif()
endif()

# Every program of ours answers --help on standard output with status 0, and a
# usage error on standard error with status 2; the client keeps its usage line.
vellitor_add_test(test_help help_test.cpp LABELS tools)
# vellitor_bench is asked for its suites, and each suite built is checked.
foreach(program vellitor vellitor-demo vellitor-shot vellitor-record vellitor-replay vellitor_crowd vellitor_bench)
  if(TARGET ${program})
    string(MAKE_C_IDENTIFIER ${program} id)
    string(TOUPPER ${id} id)
    target_compile_definitions(test_help PRIVATE ${id}_PATH="$<TARGET_FILE:${program}>")
    add_dependencies(test_help ${program})
  endif()
endforeach()

# The statistics the benchmarks print (kit/stats.h): percentiles and the
# summary of a figure over runs.
vellitor_add_test(test_kit_stats kit_stats_test.cpp LABELS tools)
# The support library itself: the command-line parser every benchmark and
# tool reads its options with, the loopback listener and connection, and the
# fake client.
vellitor_add_test(test_kit kit_options_test.cpp kit_net_test.cpp kit_client_test.cpp LABELS tools)
