// Audio: the output device and the PKT_AUDIO chunks streamed to it.
#ifndef VELLITOR_AUDIO_H
#define VELLITOR_AUDIO_H

namespace vellitor {

// Opens and starts the default output (u8 mono 44100 Hz, queue mode) and
// sets audio_dev; leaves it 0, silently, when there is none.
void open_audio_output();

// PKT_AUDIO: reads one chunk and appends it to the device's queue.
void handle_audio();

}  // namespace vellitor

#endif
