# Game servers behind Debian's haproxy on loopback (label deploy): the
# deployment files in deploy/, the PROXY protocol, health, metrics and drain.
if(TARGET vellitor-demo)
  find_program(HAPROXY_EXECUTABLE haproxy PATHS /usr/sbin /sbin REQUIRED)
  vellitor_add_test(test_deploy deploy_test.cpp LABELS deploy LIBS vellitor_kit_tls)
  target_compile_definitions(test_deploy PRIVATE VELLITOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                 VELLITOR_DEMO_PATH="$<TARGET_FILE:vellitor-demo>"
                                                 HAPROXY_PATH="${HAPROXY_EXECUTABLE}")
  add_dependencies(test_deploy vellitor-demo)
endif()
