# The demo game: its logic in-process, and the server against the real client.
if(TARGET vellitor-demo)
  vellitor_add_test(test_demo_game demo_game_test.cpp LABELS demo LIBS vellitor_demo_game)
  vellitor_add_test(test_demo_sky demo_sky_test.cpp LABELS demo LIBS vellitor_demo_game)
  vellitor_add_test(test_demo demo_test.cpp LABELS demo LIBS vellitor_demo_game vellitor_demo_shot)
  target_compile_definitions(test_demo PRIVATE VELLITOR_DEMO_PATH="$<TARGET_FILE:vellitor-demo>")
  add_dependencies(test_demo vellitor-demo)
endif()
