# The demo game: its logic in-process, and the server against the real client.
if(TARGET vellitor-demo)
  vellitor_add_test(test_demo_game demo_game_test.cpp LABELS demo LIBS vellitor_demo_game)
  vellitor_add_test(test_demo_sky demo_sky_test.cpp LABELS demo LIBS vellitor_demo_game)
endif()
# With the screenshot tool's image code (tools/shot/).
if(TARGET vellitor-demo AND TARGET vellitor_shot)
  vellitor_add_test(test_demo demo_test.cpp LABELS demo LIBS vellitor_demo_game vellitor_shot vellitor_kit_tls)
  target_compile_definitions(test_demo PRIVATE VELLITOR_DEMO_PATH="$<TARGET_FILE:vellitor-demo>")
  add_dependencies(test_demo vellitor-demo)
  vellitor_add_test(test_demo_multi demo_multi_test.cpp LABELS demo LIBS vellitor_demo_game vellitor_shot)
  target_compile_definitions(test_demo_multi PRIVATE VELLITOR_DEMO_PATH="$<TARGET_FILE:vellitor-demo>")
  add_dependencies(test_demo_multi vellitor-demo)
endif()
