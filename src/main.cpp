// Vellitor: a thin client that draws, plays and reports what a game server
// tells it to.
//
// Start reading at main(). Start-up takes the host and port from the command
// line, starts SDL (opening the audio output on the way) and SDL_net,
// connects, trades the three-byte greeting and answer, reads the window size
// and opens the window. The main loop then drains window events, polls the
// connection without waiting, and for each packet-type byte runs one handler
// from the switch in dispatch(): the drawing and window handlers live in
// draw.cpp, PKT_AUDIO in audio.cpp, the keyboard and mouse reports in
// input.cpp. Every byte from the server is read through secure_recv(); a
// handler that meets a closed connection just returns, and the next type read
// ends the client. cleanup() releases what start-up made.
#include "main.h"

#include <SDL.h>
#include <SDL_net.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "audio.h"
#include "draw.h"
#include "input.h"
#include "vellitor/byteorder.h"
#include "vellitor/protocol.h"

namespace vellitor {

const char* serverIP = nullptr;
Uint16 serverPort = 0;
SDL_AudioDeviceID audio_dev = 0;
IPaddress ip;
TCPsocket socket = nullptr;
SDL_Window* window = nullptr;
SDL_Renderer* renderer = nullptr;

// Read-ahead: one receive takes whatever has arrived, up to this much, and
// the packets' small reads are served from here without a system call each.
static Uint8 readAhead[64 * 1024];
static int readAheadStart = 0, readAheadEnd = 0;

int recv_buffered() { return readAheadEnd - readAheadStart; }

void recv_reset() { readAheadStart = readAheadEnd = 0; }

int secure_recv(TCPsocket sock, void* buf, int len) {
    int received = 0;
    // Like recv(2), but make sure all of len has arrived before returning.
    while (received < len) {
        int missing = len - received;
        if (readAheadStart == readAheadEnd) {
            // Each receive still blocks only until some bytes are there.
            Uint8* into = missing >= (int)sizeof(readAhead) ? (Uint8*)buf + received : readAhead;
            int n = SDLNet_TCP_Recv(sock, into, into == readAhead ? (int)sizeof(readAhead) : missing);
            if (n <= 0) return -1;
            if (into != readAhead) {
                received += n;  // big payloads go straight to the caller
                continue;
            }
            readAheadStart = 0;
            readAheadEnd = n;
        }
        int piece = SDL_min(missing, readAheadEnd - readAheadStart);
        memcpy((Uint8*)buf + received, readAhead + readAheadStart, (size_t)piece);
        readAheadStart += piece;
        received += piece;
    }
    return received;
}

bool secure_skip(TCPsocket sock, Uint32 count) {
    static Uint8 scratch[64 * 1024];
    while (count > 0) {
        int piece = count < sizeof(scratch) ? (int)count : (int)sizeof(scratch);
        if (secure_recv(sock, scratch, piece) != piece) return false;
        count -= (Uint32)piece;
    }
    return true;
}

void cleanup() {
    if (audio_dev != 0) SDL_CloseAudioDevice(audio_dev);
    releaseImageBuffers();  // its texture belongs to the renderer
    if (renderer != nullptr) SDL_DestroyRenderer(renderer);
    if (window != nullptr) SDL_DestroyWindow(window);
    if (socket != nullptr) SDLNet_TCP_Close(socket);
    SDLNet_Quit();
    SDL_Quit();
}

void dispatch(Uint8 type) {
    switch (type) {
    case PKT_REFRESH: handleRefresh(); break;
    case PKT_FILL_SCREEN: handleFillScreen(); break;
    case PKT_LZ4_IMAGE: handleLZ4Image(); break;
    case PKT_POINTS: handlePoints(); break;
    case PKT_FILL_RECTS:
    case PKT_DRAW_RECTS:
    case PKT_FILL_ELLIPSES:
    case PKT_DRAW_ELLIPSES: handleShapes(type); break;
    case PKT_AUDIO: handle_audio(); break;
    case PKT_GET_KEYBOARD: send_keyboard(); break;
    case PKT_GET_MOUSE: send_mouse(); break;
    case PKT_SET_WINDOW_SIZE: handleSetWindowSize(); break;
    case PKT_SET_WINDOW_TITLE: handleSetWindowTitle(); break;
    case PKT_SET_WINDOW_POSITION: handleSetWindowPosition(); break;
    default:
        // Nothing is skipped: the next byte is read as the next packet type.
        SDL_Log("Unknown packet type: 0x%02x", (unsigned)type);
        break;
    }
}

// SDL_Init installs SIGINT and SIGTERM handlers (they queue the quit event)
// without SA_RESTART, so the first such signal interrupts a blocking receive.
// SDLNet_TCP_Recv then retries on a stale EINTR, reading again over the bytes
// it just got and blocking or spinning for good. Let the kernel restart the
// call instead: the quit waits for the packet in progress, as it should.
static void restart_calls_after_quit_signals() {
#ifdef SA_RESTART
    const int signals[] = {SIGINT, SIGTERM};
    for (int sig : signals) {
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) != 0) continue;
        if (sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN) continue;
        sa.sa_flags |= SA_RESTART;
        sigaction(sig, &sa, nullptr);
    }
#endif
}

void open_window(int width, int height) {
    // Batch draw calls; the drawing handlers flush the queue before they
    // return, and after each ellipse: one 11-byte ellipse record can become
    // over 100000 calls, and unflushed 3 KB of them grew the queue to 2.7 GB.
    SDL_SetHint(SDL_HINT_RENDER_BATCHING, "1");
    SDL_CreateWindowAndRenderer(width, height, 0, &window, &renderer);
    setWindowTitle(window, "Vellitor");
}

// Runs until the window is closed (0) or a packet type cannot be read (-1).
static int main_loop(SDLNet_SocketSet set) {
    bool quit = false;
    // What the last pass learnt of the socket: nothing after a packet, else
    // what its wait found.
    enum { NOT_POLLED, WAITED_IN_VAIN, WAITED_FOR_DATA } socketState = NOT_POLLED;
    for (;;) {
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
            if (event.type == SDL_QUIT) quit = true;
        }
        if (quit) return 0;

        bool ready;
        if (recv_buffered() > 0) {
            ready = true;  // bytes read ahead are as ready as the socket's
        } else if (socketState == NOT_POLLED) {
            ready = SDLNet_CheckSockets(set, 0) > 0 && SDLNet_SocketReady(socket);
        } else {
            // The last pass's wait is this pass's poll: an idle client makes
            // one system call per pass.
            ready = socketState == WAITED_FOR_DATA && SDLNet_SocketReady(socket);
        }
        if (ready) {
            socketState = NOT_POLLED;
            Uint8 type = 0;
            if (secure_recv(socket, &type, 1) <= 0) {
                SDL_Log("Failed to receive packet type: %s", SDLNet_GetError());
                return -1;
            }
            dispatch(type);
        } else {
            // Nothing yet: wait up to 1 ms, woken at once when the server
            // sends; the next pass drains events before it reads.
            int found = SDLNet_CheckSockets(set, 1);
            if (found < 0) SDL_Delay(1);
            socketState = found > 0 ? WAITED_FOR_DATA : WAITED_IN_VAIN;
        }
    }
}

int run(int argc, char* argv[]) {
    if (argc != 3) {
        SDL_Log("Usage: %s <IP_ADDRESS> <PORT>\n", argv[0] != nullptr ? argv[0] : "vellitor");
        return -1;
    }
    serverIP = argv[1];
    serverPort = (Uint16)atoi(argv[2]);

    if (SDL_Init(SDL_INIT_AUDIO | SDL_INIT_VIDEO) < 0) {
        SDL_Log("Failed to initialize SDL: %s", SDL_GetError());
        return -1;
    }
    restart_calls_after_quit_signals();
    open_audio_output();
    if (SDLNet_Init() < 0) {
        SDL_Log("Failed to initialize SDL_net: %s", SDLNet_GetError());
        SDL_Quit();
        return -1;
    }
    if (SDLNet_ResolveHost(&ip, serverIP, serverPort) < 0) {
        SDL_Log("Failed to resolve host %s:%d : %s", serverIP, serverPort, SDLNet_GetError());
        cleanup();
        return -1;
    }
    socket = SDLNet_TCP_Open(&ip);
    if (socket == nullptr) {
        SDL_Log("Failed to connect to %s:%d : %s", serverIP, serverPort, SDLNet_GetError());
        cleanup();
        return -1;
    }
    SDL_Log("Successfully connected to %s:%d", serverIP, serverPort);

    SDLNet_TCP_Send(socket, VELLITOR_GREETING, VELLITOR_HANDSHAKE_LEN);
    Uint8 buf[4] = {0, 0, 0, 0};  // the answer, then the window size
    int got = secure_recv(socket, buf, VELLITOR_HANDSHAKE_LEN);
    if (got <= 0) {
        SDL_Log("Failed to receive handshake reply: %s", SDLNet_GetError());
        cleanup();
        return -1;
    }
    if (got != VELLITOR_HANDSHAKE_LEN || memcmp(buf, VELLITOR_REPLY, VELLITOR_HANDSHAKE_LEN) != 0) {
        SDL_Log("Unexpected server reply: %.*s", got, (const char*)buf);
        cleanup();
        return -1;
    }
    SDL_Log("Handshake successful!");

    SDLNet_SocketSet set = SDLNet_AllocSocketSet(1);
    if (set == nullptr) {
        SDL_Log("Failed to allocate socket set: %s", SDLNet_GetError());
        cleanup();
        return -1;
    }
    SDLNet_TCP_AddSocket(set, socket);

    int result = -1;
    if (secure_recv(socket, buf, 4) != 4) {
        SDL_Log("Failed to receive window size: %s", SDLNet_GetError());
    } else {
        open_window(read_u16le(buf), read_u16le(buf + 2));
        result = main_loop(set);
    }
    // The set is SDL_main's own, not cleanup's; free it before SDL_net goes.
    SDLNet_FreeSocketSet(set);
    cleanup();
    return result;
}

}  // namespace vellitor

#ifndef VELLITOR_NO_ENTRY
// SDL.h names this SDL_main where a platform's entry wrapper calls it.
int main(int argc, char* argv[]) {
#ifdef SIGPIPE
    // A reply written after the server has gone must not kill the client: the
    // broken connection is met at the next packet-type read instead.
    signal(SIGPIPE, SIG_IGN);
#endif
    return vellitor::run(argc, argv);
}
#endif
