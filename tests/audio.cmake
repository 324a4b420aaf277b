vellitor_add_test(test_audio audio_test.cpp LABELS audio)
# The audio handler in-process, its SDL_QueueAudio calls recorded.
vellitor_add_test(test_audio_handler audio_handler_test.cpp LABELS audio LIBS vellitor_client)
target_link_options(test_audio_handler PRIVATE "LINKER:--wrap=SDL_QueueAudio")
