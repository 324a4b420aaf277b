// Audio playback: one output device in queue mode, fed with the chunks of
// unsigned 8-bit mono samples that the server streams. No mixing or pacing of
// our own: keeping the queue fed is the server's business.
#include "audio.h"

#include <SDL.h>

#include <cstdlib>

#include "main.h"
#include "vellitor/byteorder.h"
#include "wire.h"

namespace vellitor {

void open_audio_output() {
    SDL_AudioSpec want;
    SDL_zero(want);
    want.freq = AUDIO_FREQUENCY;
    want.format = AUDIO_U8;
    want.channels = 1;
    want.samples = AUDIO_BUFFER_FRAMES;
    want.callback = nullptr;
    // No changes allowed: SDL converts from our format to the hardware's.
    audio_dev = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
    if (audio_dev != 0) SDL_PauseAudioDevice(audio_dev, 0);
}

void handle_audio() {
    Uint8 b[4];
    if (secure_recv(socket, b, 4) != 4) return;
    Uint32 length = read_u32le(b);

    // A chunk the receive cannot take, or one we have no room for, is still
    // consumed (in pieces) so the next byte is the next packet's type.
    if (length > MAX_RECV) {
        secure_skip(socket, length);
        return;
    }
    Uint8* chunk = (Uint8*)malloc(length > 0 ? length : 1);
    if (chunk == nullptr) {
        secure_skip(socket, length);
        return;
    }
    // Read in full before queueing: a chunk cut off by the connection is not
    // played at all.
    if (secure_recv(socket, chunk, (int)length) == (int)length && audio_dev != 0 && length > 0) {
        SDL_QueueAudio(audio_dev, chunk, length);
    }
    free(chunk);
}

}  // namespace vellitor
