// Fuzz target: any byte stream the server may send after the handshake,
// through the client's real packet handlers.
//
// The connection is the input itself. SDL_net's receive, send and poll are
// replaced at link time (--wrap) for the one socket the client is given: a
// receive hands out the next bytes of the input, in pieces of varying size as
// TCP would, and 0 (the peer closed) once it is used up; replies are read and
// dropped. The client reads packet types and dispatches them, as its main loop
// does, until the type read fails at the end of the input. So no socket,
// port, thread or blocking call is involved: nothing a signal can interrupt
// (libFuzzer's SIGALRM for -timeout) and nothing a long run can use up.
#include <SDL.h>
#include <SDL2_gfxPrimitives.h>
#include <SDL_net.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio.h"
#include "main.h"

extern "C" void* __real_malloc(std::size_t size);
extern "C" void __real_SDL_SetWindowSize(SDL_Window* window, int w, int h);
extern "C" int __real_filledEllipseRGBA(SDL_Renderer* r, Sint16 x, Sint16 y, Sint16 rx, Sint16 ry, Uint8 cr,
                                        Uint8 cg, Uint8 cb, Uint8 ca);
extern "C" int __real_ellipseRGBA(SDL_Renderer* r, Sint16 x, Sint16 y, Sint16 rx, Sint16 ry, Uint8 cr,
                                  Uint8 cg, Uint8 cb, Uint8 ca);
extern "C" int __real_SDLNet_TCP_Recv(TCPsocket sock, void* data, int maxlen);
extern "C" int __real_SDLNet_TCP_Send(TCPsocket sock, const void* data, int len);
extern "C" int __real_SDLNet_CheckSockets(SDLNet_SocketSet set, Uint32 timeout);

namespace {

constexpr int kWidth = 64, kHeight = 48;  // every input starts from this window
constexpr int kMaxWindowSide = 128;
constexpr Sint16 kMaxRadius = 32;

// The client's connection. SDL_net's sockets begin with the ready flag that
// SDLNet_SocketReady reads; nothing else of this one is ever looked at.
struct {
    int ready;
} connection = {1};
TCPsocket connectionSocket() { return reinterpret_cast<TCPsocket>(&connection); }

// What the server still has to send of the current input.
const std::uint8_t* pending = nullptr;
std::size_t pendingSize = 0;
unsigned receives = 0;  // receives of this input so far: choose each one's size

// Inside the client's loop, on its thread: its mallocs are capped.
thread_local bool clientRunning = false;
std::size_t allocationLimit = 0;

volatile std::uint8_t replySum;

SDL_AudioDeviceID audioDevice = 0;  // what start-up opened

// What the server does not control: the keys the player holds and whether
// there is an audio output. SDL's dummy drivers hold no key and always open
// the output, so each input gets one of a few settings instead, by its
// length so that a replay sees the same: no keys (half of the inputs), a
// few, every other key, or all of them (more than a report can carry); and
// one input in eight has no audio output.
void setEnvironment(std::size_t size) {
    int count = 0;
    // SDL's own array: the dummy driver never writes it, a real keyboard would.
    Uint8* keys = const_cast<Uint8*>(SDL_GetKeyboardState(&count));
    for (int s = 0; s < count; s++) {
        switch (size % 8) {
        case 1: keys[s] = s == SDL_SCANCODE_A || s == SDL_SCANCODE_F5 || s == SDL_SCANCODE_RCTRL; break;
        case 3: keys[s] = s % 2; break;
        case 5: keys[s] = 1; break;
        default: keys[s] = 0;
        }
    }
    vellitor::audio_dev = size % 8 == 7 ? 0 : audioDevice;
}  // replies are read to the last byte, then dropped

[[noreturn]] void fail(const char* what, const char* detail) {
    std::fprintf(stderr, "fuzz_packets: %s: %s\n", what, detail);
    std::exit(1);
}

void init() {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    unsetenv("SDL_VIDEO_DUMMY_SAVE_FRAMES");
    // SIGINT and SIGTERM stay with libFuzzer, not SDL's quit event.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_AUDIO) < 0) fail("SDL_Init", SDL_GetError());
    if (SDLNet_Init() < 0) fail("SDLNet_Init", SDLNet_GetError());
    vellitor::open_window(kWidth, kHeight);  // the client's own start-up step
    if (vellitor::window == nullptr || vellitor::renderer == nullptr) fail("window", SDL_GetError());
    // The client's own start-up step; with the dummy driver the queue is real
    // and PKT_AUDIO reaches SDL_QueueAudio.
    vellitor::open_audio_output();
    audioDevice = vellitor::audio_dev;
    // Unknown types and bad blocks log a line each. Dropped before they are
    // formatted (a fifth of the time otherwise, with ASan checking each
    // argument); the compiler checks the formats against their arguments.
    SDL_LogSetAllPriority(SDL_LOG_PRIORITY_CRITICAL);
    vellitor::socket = connectionSocket();
}

// Everything an input may have changed that the next one must not see.
void startInput(const std::uint8_t* data, std::size_t size) {
    pending = data;
    pendingSize = size;
    receives = 0;
    connection.ready = 1;
    // Each input is a fresh connection: whatever the client keeps of one
    // between packets is reset here too. Bytes it received ahead of the
    // handlers, for one, once secure_recv reads ahead.
    __real_SDL_SetWindowSize(vellitor::window, kWidth, kHeight);
    if (audioDevice != 0) SDL_ClearQueuedAudio(audioDevice);
    setEnvironment(size);
    // Image and audio sizes up to 2^31 - 1 make the client allocate that much
    // before a short read or a failed decode. Cheap while untouched, but ASan
    // poisons every such block (0.3 s for 2 GB), and one input may hold
    // thousands of them. Above what this input could ever fill (LZ4 expands
    // at most 255-fold), the client's allocations fail instead: a branch that
    // it handles and that the fuzzer then reaches too.
    allocationLimit = 256 * (size + 4096);
}

}  // namespace

// A receive hands out what the server sent and the client has not read yet;
// as over TCP, sometimes less than asked for (the sizes cycle through a fixed
// list, so that a replay sees the same pieces).
extern "C" int __wrap_SDLNet_TCP_Recv(TCPsocket sock, void* data, int maxlen) {
    if (sock != connectionSocket()) return __real_SDLNet_TCP_Recv(sock, data, maxlen);
    static const std::size_t pieces[] = {SIZE_MAX, 1, SIZE_MAX, 3, 1460, SIZE_MAX, 2, 4096};
    connection.ready = 0;
    if (maxlen <= 0) return maxlen < 0 ? -1 : 0;
    std::size_t n = std::min({static_cast<std::size_t>(maxlen), pendingSize,
                              pieces[receives++ % (sizeof(pieces) / sizeof(pieces[0]))]});
    std::memcpy(data, pending, n);
    pending += n;
    pendingSize -= n;
    return static_cast<int>(n);
}

extern "C" int __wrap_SDLNet_TCP_Send(TCPsocket sock, const void* data, int len) {
    if (sock != connectionSocket()) return __real_SDLNet_TCP_Send(sock, data, len);
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint8_t sum = 0;
    for (int i = 0; i < len; i++) sum = static_cast<std::uint8_t>(sum + p[i]);
    replySum = sum;
    return len;
}

// The connection is always ready: it holds bytes, or it has been closed, and
// a receive then says so.
extern "C" int __wrap_SDLNet_CheckSockets(SDLNet_SocketSet set, Uint32 timeout) {
    if (!clientRunning) return __real_SDLNet_CheckSockets(set, timeout);
    connection.ready = 1;
    return 1;
}

// The server may ask for 65535 x 65535, and the software renderer would then
// allocate a 17 GB surface: its right, but not on a fuzzing machine. The cap
// is small because every drawing call costs in proportion to the window, and
// no input of -max_len may come near the -timeout of scripts/fuzz.sh; it
// still leaves most of a 256 x 256 image outside.
extern "C" void __wrap_SDL_SetWindowSize(SDL_Window* window, int w, int h) {
    __real_SDL_SetWindowSize(window, SDL_min(w, kMaxWindowSide), SDL_min(h, kMaxWindowSide));
}

// SDL2_gfx walks the whole outline of an ellipse, visible or not: 64 KB of
// ellipses of radius 32767 keep the client busy for most of a minute. Also
// the server's right; the fuzzer caps the radius at a quarter of the largest
// window, still more than the first window's half height (negative ones pass
// as they are). Ellipses are most of what the fuzzer draws: the cap sets its
// speed as much as anything.
extern "C" int __wrap_filledEllipseRGBA(SDL_Renderer* r, Sint16 x, Sint16 y, Sint16 rx, Sint16 ry, Uint8 cr,
                                        Uint8 cg, Uint8 cb, Uint8 ca) {
    return __real_filledEllipseRGBA(r, x, y, SDL_min(rx, kMaxRadius), SDL_min(ry, kMaxRadius), cr, cg, cb,
                                    ca);
}

extern "C" int __wrap_ellipseRGBA(SDL_Renderer* r, Sint16 x, Sint16 y, Sint16 rx, Sint16 ry, Uint8 cr,
                                  Uint8 cg, Uint8 cb, Uint8 ca) {
    return __real_ellipseRGBA(r, x, y, SDL_min(rx, kMaxRadius), SDL_min(ry, kMaxRadius), cr, cg, cb, ca);
}

// ASan keeps freed memory from reuse until 256 MB more have been freed, so
// each new window surface or decode buffer lands on fresh pages and faults
// them all in: a stream of window resizes took 20 ms each. Nothing the client
// allocates outlives its packet, so a use after free would come within a few
// MB of frees; a smaller quarantine still catches it.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" void* __wrap_malloc(std::size_t size) {
    if (clientRunning && size > allocationLimit) return nullptr;
    return __real_malloc(size);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (init(), true);
    (void)ready;
    startInput(data, size);

    // The main loop's passes: drain events, read one type, run its handler.
    clientRunning = true;
    for (;;) {
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
        }
        Uint8 type = 0;
        if (vellitor::secure_recv(vellitor::socket, &type, 1) <= 0) break;
        vellitor::dispatch(type);
    }
    clientRunning = false;
    return 0;
}
