# Fuzz targets: fuzz_<name>.cpp defines LLVMFuzzerTestOneInput over the real
# client code (vellitor_client), or over the libraries named after LIBS;
# mutate_<name>.cpp, where there is one, adds libFuzzer's custom mutator to the
# libFuzzer binary.
#
# With VELLITOR_BUILD_FUZZ_REPLAY (on with the tests), every build links each
# target with replay_main.cpp into fuzz_<name>_replay, which CTest runs over
# fuzz/corpus/<name>/ (label fuzz): the seeds and every input that once found
# a fault. With
# VELLITOR_BUILD_FUZZERS (clang only) the libFuzzer binary fuzz_<name> is
# built as well; scripts/fuzz.sh runs it.

set(VELLITOR_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

# The input reaches the client through SDL_net's receive, send and poll,
# replaced for the client's socket; the server may resize the window, draw
# ellipses and name payload sizes without limit, and the targets cap all three
# (the __wrap_ functions in fuzz_packets.cpp say why).
set(VELLITOR_FUZZ_LINK_OPTIONS
    "LINKER:--wrap=SDLNet_TCP_Recv" "LINKER:--wrap=SDLNet_TCP_Send" "LINKER:--wrap=SDLNet_CheckSockets"
    "LINKER:--wrap=SDL_SetWindowSize" "LINKER:--wrap=filledEllipseRGBA" "LINKER:--wrap=ellipseRGBA"
    "LINKER:--wrap=malloc")

if(VELLITOR_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VELLITOR_BUILD_FUZZERS needs clang: -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang")
  endif()
  # Coverage feedback from the client's, the wire library's and the server
  # library's code; the sanitizers are on everywhere
  # already (VELLITOR_BUILD_FUZZERS implies VELLITOR_SANITIZE).
  if(TARGET vellitor_client)
    target_compile_options(vellitor_modules PRIVATE -fsanitize=fuzzer-no-link)
    target_compile_options(vellitor_client PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  target_compile_options(vellitor_protocol PRIVATE -fsanitize=fuzzer-no-link)
  if(TARGET vellitor_server)
    target_compile_options(vellitor_server PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  # The keyboard report compares SDL's key state, never an input byte: tracing
  # those comparisons guides nothing, and it took most of the time of inputs
  # that ask for many reports.
  set_source_files_properties(${PROJECT_SOURCE_DIR}/src/input.cpp PROPERTIES COMPILE_OPTIONS
                                                                             -fno-sanitize-coverage=trace-cmp)
endif()

# vellitor_add_fuzzer(name [LIBS lib...]): without LIBS the target runs the
# client, with the caps above; with LIBS it links those alone.
function(vellitor_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  set(source ${VELLITOR_FUZZ_DIR}/fuzz_${name}.cpp)
  if(ARG_LIBS)
    set(libs ${ARG_LIBS})
    set(link_options "")
  else()
    set(libs vellitor_client)
    set(link_options ${VELLITOR_FUZZ_LINK_OPTIONS})
  endif()
  if(VELLITOR_BUILD_FUZZ_REPLAY)
    add_executable(fuzz_${name}_replay ${source} ${VELLITOR_FUZZ_DIR}/replay_main.cpp)
    target_link_libraries(fuzz_${name}_replay PRIVATE ${libs})
    target_link_options(fuzz_${name}_replay PRIVATE ${link_options})
    add_test(NAME fuzz_${name}_corpus
             COMMAND fuzz_${name}_replay ${VELLITOR_FUZZ_DIR}/corpus/${name})
    set_tests_properties(fuzz_${name}_corpus PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
  if(VELLITOR_BUILD_FUZZERS)
    set(mutator ${VELLITOR_FUZZ_DIR}/mutate_${name}.cpp)
    if(EXISTS ${mutator})
      add_executable(fuzz_${name} ${source} ${mutator})
      # It runs between inputs, on copies of up to -max_len bytes: not the
      # code under test, and ASan's byte-wise memmove would halve the rate.
      set_source_files_properties(${mutator} PROPERTIES COMPILE_OPTIONS "-fno-sanitize=address,undefined")
    else()
      add_executable(fuzz_${name} ${source})
    endif()
    target_link_libraries(fuzz_${name} PRIVATE ${libs} vellitor_protocol)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer ${link_options})
  endif()
endfunction()

if(TARGET vellitor_client)
  vellitor_add_fuzzer(packets)
else()
  vellitor_skip("fuzz_packets (it runs the client)")
endif()
# The server library reading a client's greeting (through the gate, with a
# balancer's PROXY header or without) and replies; and what strangers send
# it: the PROXY header to its parser, and anything to the status port (over
# loopback, so that the port reads it as it reads a health checker's).
if(TARGET vellitor_server)
  vellitor_add_fuzzer(server_replies LIBS vellitor_kit_session_pair)
  vellitor_add_fuzzer(proxy_header LIBS vellitor_server_internal vellitor_kit)
  vellitor_add_fuzzer(status_port LIBS vellitor_server_internal vellitor_kit)
endif()
# The recording format of the record and replay tools: the reader on any
# file, and the recorder's framer on any streams, read back.
if(TARGET vellitor_recording)
  if(VELLITOR_BUILD_FUZZERS)
    target_compile_options(vellitor_recording PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  vellitor_add_fuzzer(recording LIBS vellitor_recording)
  vellitor_add_fuzzer(framer LIBS vellitor_recording)
endif()

# Writes the seeds of fuzz/corpus/packets and fuzz/packets.dict from the wire
# encoder.
add_executable(fuzz_make_seeds ${VELLITOR_FUZZ_DIR}/make_seeds.cpp)
target_link_libraries(fuzz_make_seeds PRIVATE vellitor_protocol vellitor_kit)
