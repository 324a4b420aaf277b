// Fuzz target: any byte stream the server may send after the handshake,
// through the client's real packet handlers.
//
// Each input is one fresh connection over loopback. The whole input is written
// into the server's end, which is then closed; the client reads packet types
// and dispatches them, as its main loop does, until the type read fails at the
// end of the stream. A handler therefore never waits for bytes that are not
// coming, and replies meet a closed peer (SIGPIPE is ignored, as in the client).
#include <SDL.h>
#include <SDL2_gfxPrimitives.h>
#include <SDL_net.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "audio.h"
#include "main.h"

extern "C" void* __real_malloc(std::size_t size);
extern "C" void __real_SDL_SetWindowSize(SDL_Window* window, int w, int h);
extern "C" int __real_filledEllipseRGBA(SDL_Renderer* r, Sint16 x, Sint16 y, Sint16 rx, Sint16 ry, Uint8 cr,
                                        Uint8 cg, Uint8 cb, Uint8 ca);
extern "C" int __real_ellipseRGBA(SDL_Renderer* r, Sint16 x, Sint16 y, Sint16 rx, Sint16 ry, Uint8 cr,
                                  Uint8 cg, Uint8 cb, Uint8 ca);

namespace {

constexpr int kWidth = 64, kHeight = 48;  // every input starts from this window
constexpr int kMaxWindowSide = 256;
constexpr Sint16 kMaxRadius = 512;
constexpr std::size_t kMaxClientAllocation = std::size_t{32} << 20;

// Inside the client's loop, on its thread: its mallocs are capped.
thread_local bool clientRunning = false;

int listener = -1;  // the server's side: 127.0.0.1, a port the OS chose
IPaddress serverAddress;

[[noreturn]] void fail(const char* what, const char* detail) {
    std::fprintf(stderr, "fuzz_packets: %s: %s\n", what, detail);
    std::exit(1);
}

void quietLog(void*, int, SDL_LogPriority, const char*) {}

void init() {
    std::signal(SIGPIPE, SIG_IGN);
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
    // Unknown types and bad blocks log a line each: formatted, then dropped.
    SDL_LogSetOutputFunction(quietLog, nullptr);

    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        fail("listener", std::strerror(errno));
    if (SDLNet_ResolveHost(&serverAddress, "127.0.0.1", ntohs(addr.sin_port)) < 0)
        fail("SDLNet_ResolveHost", SDLNet_GetError());
}

// Writes what is left of the input while throwing away the client's replies,
// so that neither side can stall on a full buffer; then closes the server end.
void pump(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        pollfd p{fd, POLLIN | POLLOUT, 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p.revents & POLLIN) {
            char sink[4096];
            if (recv(fd, sink, sizeof(sink), 0) <= 0) break;
        }
        if (p.revents & POLLOUT) {
            ssize_t n = send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
            if (n > 0) {
                data += n;
                size -= static_cast<std::size_t>(n);
            }
        }
        if (p.revents & (POLLERR | POLLHUP)) break;
    }
    close(fd);
}

// Puts the input on the connection. Inputs of the fuzzer's size fit the
// socket buffers and go out at once, before the client reads a byte; a larger
// one (a replayed file) is finished by a thread while the client reads.
std::thread feed(int fd, const std::uint8_t* data, std::size_t size) {
    int bufferSize = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize));
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::thread(pump, fd, data, size);
            break;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    close(fd);
    return std::thread();
}

}  // namespace

// The server may ask for 65535 x 65535, and the software renderer would then
// allocate a 17 GB surface: its right, but not on a fuzzing machine.
extern "C" void __wrap_SDL_SetWindowSize(SDL_Window* window, int w, int h) {
    __real_SDL_SetWindowSize(window, SDL_min(w, kMaxWindowSide), SDL_min(h, kMaxWindowSide));
}

// SDL2_gfx walks the whole outline of an ellipse, visible or not: 64 KB of
// ellipses of radius 32767 keep the client busy for most of a minute. Also
// the server's right; the fuzzer caps the radius (negative ones pass as they
// are).
extern "C" int __wrap_filledEllipseRGBA(SDL_Renderer* r, Sint16 x, Sint16 y, Sint16 rx, Sint16 ry, Uint8 cr,
                                        Uint8 cg, Uint8 cb, Uint8 ca) {
    return __real_filledEllipseRGBA(r, x, y, SDL_min(rx, kMaxRadius), SDL_min(ry, kMaxRadius), cr, cg, cb,
                                    ca);
}

extern "C" int __wrap_ellipseRGBA(SDL_Renderer* r, Sint16 x, Sint16 y, Sint16 rx, Sint16 ry, Uint8 cr,
                                  Uint8 cg, Uint8 cb, Uint8 ca) {
    return __real_ellipseRGBA(r, x, y, SDL_min(rx, kMaxRadius), SDL_min(ry, kMaxRadius), cr, cg, cb, ca);
}

// Image and audio sizes up to 2^31 - 1 make the client allocate that much
// before a short read or a failed decode. Cheap while untouched, but ASan
// poisons every such block (0.3 s for 2 GB: one 64 KB input could take 20
// minutes). Above what 64 KB of input can ever fill (LZ4 expands at most
// 255-fold), the client's allocations fail instead: a branch that it handles
// and that the fuzzer then reaches too.
extern "C" void* __wrap_malloc(std::size_t size) {
    if (clientRunning && size > kMaxClientAllocation) return nullptr;
    return __real_malloc(size);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (init(), true);
    (void)ready;
    __real_SDL_SetWindowSize(vellitor::window, kWidth, kHeight);

    vellitor::socket = SDLNet_TCP_Open(&serverAddress);
    if (vellitor::socket == nullptr) fail("connect", SDLNet_GetError());
    int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (server < 0) fail("accept", std::strerror(errno));
    std::thread writer = feed(server, data, size);

    // The main loop's body: drain events, read one type, run its handler.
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

    SDLNet_TCP_Close(vellitor::socket);
    vellitor::socket = nullptr;
    if (writer.joinable()) writer.join();
    if (vellitor::audio_dev != 0) SDL_ClearQueuedAudio(vellitor::audio_dev);
    return 0;
}
