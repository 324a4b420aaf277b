// Vellitor: a thin client that draws, plays and reports what a game server
// tells it to.
//
// Start reading at main(). Start-up takes the host and port from the command
// line, starts SDL (opening the audio output on the way) and SDL_net,
// connects (and for a host given as tls:HOST completes a TLS handshake, in
// tls.cpp), trades the three-byte greeting and answer, reads the window size
// and opens the window. The main loop then drains window events, polls the
// connection without waiting, and for each packet-type byte runs one handler
// from the switch in dispatch(): the drawing and window handlers live in
// draw.cpp, PKT_AUDIO in audio.cpp, the keyboard and mouse reports in
// input.cpp. Every byte from the server is read through secure_recv(); a
// handler that meets a closed connection just returns, and the next type read
// ends the client. Every reply leaves through secure_send(). SIGINT and
// SIGTERM raise a flag that counts as the quit event; no wait for the server,
// for its bytes or for room to send a reply, outlasts it by more than a short
// grace.
// cleanup() releases what start-up made.
#include "main.h"

#include <SDL.h>
#include <SDL_net.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "audio.h"
#include "draw.h"
#include "input.h"
#include "tls.h"
#include "vellitor/byteorder.h"
#include "wire.h"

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

// Quitting by signal. SIGINT and SIGTERM only raise this flag; the code that
// waits for the server looks at it between short waits. Start-up gives up
// its wait at once; in the main loop a read that is blocked gets a grace of
// QUIT_GRACE_MS, from the moment it first sees the flag, for the packet in
// progress to complete, so that a server that is still sending stays in step.
static volatile sig_atomic_t quitSignal = 0;
static Uint32 quitGraceMs = 0;
static bool quitSeen = false;
static Uint64 quitSeenAt = 0;

bool quit_requested() { return quitSignal != 0; }

void set_quit_grace(Uint32 ms) { quitGraceMs = ms; }

// True once a quit has been asked for and its grace has run out.
static bool quit_due() {
    if (quitSignal == 0) return false;
    Uint64 now = SDL_GetTicks64();
    if (!quitSeen) {
        quitSeen = true;
        quitSeenAt = now;
    }
    return now - quitSeenAt >= quitGraceMs;
}

// Async-signal-safe: it sets the flag and nothing else.
static void on_quit_signal(int) { quitSignal = 1; }

// The one-socket set through which secure_recv waits for its socket.
static SDLNet_SocketSet waitSet = nullptr;
static TCPsocket waitSetSocket = nullptr;

// Waits in slices of QUIT_POLL_MS until sock has something to read (or has
// been closed, which a receive then reports). False when a quit's grace has
// run out.
static bool wait_readable(TCPsocket sock) {
    if (waitSet == nullptr) waitSet = SDLNet_AllocSocketSet(1);
    if (waitSet == nullptr) return true;  // out of memory: a plain blocking receive
    if (waitSetSocket != sock) {
        if (waitSetSocket != nullptr) SDLNet_TCP_DelSocket(waitSet, waitSetSocket);
        SDLNet_TCP_AddSocket(waitSet, sock);
        waitSetSocket = sock;
    }
    for (;;) {
        // Checked even when bytes are there: a server that keeps sending
        // does not hold a quit off for longer than the grace either.
        if (quit_due()) return false;
        if (SDLNet_SocketReady(sock)) return true;
        if (SDLNet_CheckSockets(waitSet, QUIT_POLL_MS) < 0) SDL_Delay(1);
    }
}

// One receive of the plaintext connection: waits until sock has something
// and takes up to len bytes of it. As SDLNet_TCP_Recv: 0 when the server
// closed the connection, -1 (with the error set) when it failed or a quit
// came first.
static int plain_recv(TCPsocket sock, void* into, int len) {
    // Receive only what is there: a blocked receive would not see a quit.
    if (!wait_readable(sock)) {
        SDLNet_SetError("quit while waiting for the server");
        return -1;
    }
    // SDL_net retries a receive while errno says EINTR: let no earlier
    // interrupted call leave that behind.
    errno = 0;
    SDL_ClearError();
    int n = SDLNet_TCP_Recv(sock, into, len);
    if (n < 0) {
        int err = errno;
        if (*SDLNet_GetError() == '\0') SDLNet_SetError("%s", err != 0 ? strerror(err) : "receive failed");
    }
    return n;
}

int secure_recv(TCPsocket sock, void* buf, int len) {
    int received = 0;
    // Like recv(2), but make sure all of len has arrived before returning.
    while (received < len) {
        int missing = len - received;
        if (readAheadStart == readAheadEnd) {
            Uint8* into = missing >= (int)sizeof(readAhead) ? (Uint8*)buf + received : readAhead;
            int want = into == readAhead ? (int)sizeof(readAhead) : missing;
            // Through the TLS session when there is one, which only the
            // connection has.
            int n = tls != nullptr ? tls_recv(into, want) : plain_recv(sock, into, want);
            if (n == 0) {
                SDLNet_SetError("connection closed by server");
                return -1;
            }
            if (n < 0) return -1;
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

// The descriptor under socket, for sends that must not block; -1 while it is
// not known (and then sends are SDL_net's own, which block).
static int socketFd = -1;

// SDL_net does not tell its socket's descriptor: find the one connected
// stream socket whose peer is ip. -1 when there is none, or more than one.
static int find_socket_fd(const IPaddress& peer) {
    struct rlimit files;
    int limit = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                    ? (int)SDL_min(files.rlim_cur, 65536)
                    : 1024;
    int found = -1;
    for (int fd = 0; fd < limit; fd++) {
        int type = 0;
        socklen_t typeLen = sizeof(type);
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 || type != SOCK_STREAM) continue;
        struct sockaddr_in addr;
        socklen_t addrLen = sizeof(addr);
        memset(&addr, 0, sizeof(addr));
        if (getpeername(fd, (struct sockaddr*)&addr, &addrLen) != 0 || addr.sin_family != AF_INET) continue;
        // IPaddress holds both in network byte order, as sockaddr_in does.
        if (addr.sin_addr.s_addr != peer.host || addr.sin_port != peer.port) continue;
        if (found >= 0) return -1;  // not sure which: leave the sends to SDL_net
        found = fd;
    }
    return found;
}

bool wait_fd(int fd, short events) {
    for (;;) {
        if (quit_due()) return false;
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, (int)QUIT_POLL_MS);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) SDL_Delay(1);
    }
}

int secure_send(TCPsocket sock, const void* buf, int len) {
    if (len <= 0) return 0;
    // Without the descriptor (a socket that is not the connection's), a
    // plain send.
    if (sock != socket || socketFd < 0) return SDLNet_TCP_Send(sock, buf, len);
    int sent = 0;
    while (sent < len) {
        // Only what fits now: a send that blocked would not see a quit. A
        // reply normally fits at once, with no wait and no poll.
        const Uint8* from = (const Uint8*)buf + sent;
        ssize_t n = tls != nullptr ? tls_send(from, len - sent)
                                   : send(socketFd, from, (size_t)(len - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += (int)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            SDLNet_SetError("%s", strerror(errno));
            return -1;  // the next packet-type read meets the broken connection
        }
        // No room: wait for some, in slices that look at the quit flag.
        if (!wait_fd(socketFd, POLLOUT)) {
            SDLNet_SetError("quit while waiting to send");
            return sent;
        }
    }
    return sent;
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
    if (tls != nullptr) tls_close();  // before its socket goes
    if (socket != nullptr) SDLNet_TCP_Close(socket);
    socketFd = -1;
    if (waitSet != nullptr) SDLNet_FreeSocketSet(waitSet);
    waitSet = nullptr;
    waitSetSocket = nullptr;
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

// SIGINT and SIGTERM end the client as closing the window does. Their
// handler only raises quitSignal; the main loop's drain and secure_recv's
// waits look at it. A signal that the client was started with ignored (a
// background job's SIGINT) stays ignored. In start-up the handler does not
// restart interrupted calls, so a connect that hangs gives up at once; in the
// main loop it does, and nothing that waits for the server blocks anyway.
// SDL_Init leaves a handler that is already there alone; called again after
// it, this puts ours back if it did not.
static void catch_quit_signals(bool restartCalls) {
    static bool ignored[2] = {false, false};
    static bool looked = false;
    const int signals[2] = {SIGINT, SIGTERM};
    for (int i = 0; i < 2; i++) {
        struct sigaction sa;
        if (!looked) {
            if (sigaction(signals[i], nullptr, &sa) == 0) ignored[i] = sa.sa_handler == SIG_IGN;
        }
        if (ignored[i]) continue;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = on_quit_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = restartCalls ? SA_RESTART : 0;
        sigaction(signals[i], &sa, nullptr);
    }
    looked = true;
}

void open_window(int width, int height) {
    // Batch draw calls; the drawing handlers flush the queue before they
    // return, and after each ellipse: one 11-byte ellipse record can become
    // over 100000 calls, and unflushed 3 KB of them grew the queue to 2.7 GB.
    SDL_SetHint(SDL_HINT_RENDER_BATCHING, "1");
    // No renderer yet: within the budget alone; then within the renderer's
    // largest texture too, where that is smaller. One log line either way.
    int w = 0, h = 0;
    fitWindowSize(width, height, 0, 0, &w, &h);
    SDL_CreateWindowAndRenderer(w, h, 0, &window, &renderer);
    int fitW = 0, fitH = 0;
    limitWindowSize(width, height, &fitW, &fitH);
    if (window != nullptr && (fitW != w || fitH != h)) SDL_SetWindowSize(window, fitW, fitH);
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
        if (quit_requested()) quit = true;  // SIGINT or SIGTERM
        if (quit) return 0;

        bool ready;
        if (recv_buffered() > 0) {
            ready = true;  // bytes read ahead are as ready as the socket's
        } else {
            if (socketState == NOT_POLLED) {
                ready = SDLNet_CheckSockets(set, 0) > 0 && SDLNet_SocketReady(socket);
            } else {
                // The last pass's wait is this pass's poll: an idle client
                // makes one system call per pass.
                ready = socketState == WAITED_FOR_DATA && SDLNet_SocketReady(socket);
            }
            // Under TLS, bytes that OpenSSL has decrypted are ready although
            // the socket has nothing more, and a socket readable for records
            // without data is not.
            if (tls != nullptr) ready = tls_ready(ready);
        }
        if (ready) {
            socketState = NOT_POLLED;
            Uint8 type = 0;
            if (secure_recv(socket, &type, 1) <= 0) {
                if (quit_requested()) return 0;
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

// SDL_net's "Couldn't connect to remote host" says nothing of why: add the
// system's reason (connection refused, host unreachable, ...).
static void add_system_error(int err) {
    if (err == 0) return;
    char text[256];
    SDL_strlcpy(text, SDLNet_GetError(), sizeof(text));
    if (text[0] == '\0')
        SDLNet_SetError("%s", strerror(err));
    else
        SDLNet_SetError("%s: %s", text, strerror(err));
}

// The way out of start-up for a quit signal: as for the quit event, no line,
// cleanup and 0.
static int quit_startup() {
    cleanup();
    return 0;
}

int run(int argc, char* argv[]) {
    if (argc != 3) {
        const char* name = argv[0] != nullptr ? argv[0] : "vellitor";
        SDL_Log(
            "Usage: %s <IP_ADDRESS> <PORT>\n"
            "       %s tls:<HOST> <PORT>    over TLS; %s=FILE trusts the PEM certificates in FILE too\n",
            name, name, TLS_CA_VARIABLE);
        return -1;
    }
    // tls:HOST asks for TLS with HOST, which the log lines then name.
    bool useTls = strncmp(argv[1], TLS_PREFIX, TLS_PREFIX_LEN) == 0;
    serverIP = useTls ? argv[1] + TLS_PREFIX_LEN : argv[1];
    serverPort = (Uint16)atoi(argv[2]);

    catch_quit_signals(false);
    set_quit_grace(0);  // start-up stops waiting at once
    SDL_ClearError();
    if (SDL_Init(SDL_INIT_AUDIO | SDL_INIT_VIDEO) < 0) {
        if (quit_requested()) return 0;
        SDL_Log("Failed to initialize SDL: %s", SDL_GetError());
        return -1;
    }
    catch_quit_signals(false);
    open_audio_output();
    // Each step clears the error first: where a failing call sets none, an
    // older one (an audio device that would not open, say) must not show.
    SDL_ClearError();
    if (SDLNet_Init() < 0) {
        SDL_Log("Failed to initialize SDL_net: %s", SDLNet_GetError());
        SDL_Quit();
        return -1;
    }
    if (quit_requested()) return quit_startup();
    SDL_ClearError();
    if (SDLNet_ResolveHost(&ip, serverIP, serverPort) < 0) {
        if (quit_requested()) return quit_startup();
        if (*SDLNet_GetError() == '\0') SDLNet_SetError("no address found for this host");
        SDL_Log("Failed to resolve host %s:%d : %s", serverIP, serverPort, SDLNet_GetError());
        cleanup();
        return -1;
    }
    if (quit_requested()) return quit_startup();
    SDL_ClearError();
    errno = 0;
    socket = SDLNet_TCP_Open(&ip);
    if (socket == nullptr) {
        int err = errno;
        if (quit_requested()) return quit_startup();
        add_system_error(err);
        SDL_Log("Failed to connect to %s:%d : %s", serverIP, serverPort, SDLNet_GetError());
        cleanup();
        return -1;
    }
    SDL_Log("Successfully connected to %s:%d", serverIP, serverPort);
    if (quit_requested()) return quit_startup();
    socketFd = find_socket_fd(ip);
    if (useTls) {
        SDL_ClearError();
        if (socketFd < 0) SDLNet_SetError("cannot find the connection's socket");
        if (socketFd < 0 || !tls_start(socketFd, serverIP)) {
            if (quit_requested()) return quit_startup();
            SDL_Log("Failed to start TLS with %s:%d : %s", serverIP, serverPort, SDLNet_GetError());
            cleanup();
            return -1;
        }
        SDL_Log("TLS established with %s:%d : %s", serverIP, serverPort, tls_description());
    }

    secure_send(socket, GREETING, HANDSHAKE_LEN);
    Uint8 buf[4] = {0, 0, 0, 0};  // the answer, then the window size
    int got = secure_recv(socket, buf, HANDSHAKE_LEN);
    if (got <= 0) {
        if (quit_requested()) return quit_startup();
        SDL_Log("Failed to receive handshake reply: %s", SDLNet_GetError());
        cleanup();
        return -1;
    }
    if (got != HANDSHAKE_LEN || memcmp(buf, SERVER_REPLY, HANDSHAKE_LEN) != 0) {
        SDL_Log("Unexpected server reply: %.*s", got, (const char*)buf);
        cleanup();
        return -1;
    }
    SDL_Log("Handshake successful!");

    SDL_ClearError();
    SDLNet_SocketSet set = SDLNet_AllocSocketSet(1);
    if (set == nullptr) {
        SDL_Log("Failed to allocate socket set: %s", SDLNet_GetError());
        cleanup();
        return -1;
    }
    SDLNet_TCP_AddSocket(set, socket);

    int result = 0;
    if (secure_recv(socket, buf, 4) != 4) {
        if (!quit_requested()) {
            SDL_Log("Failed to receive window size: %s", SDLNet_GetError());
            result = -1;
        }
    } else if (!quit_requested()) {
        open_window(read_u16le(buf), read_u16le(buf + 2));
        // From here a quit lets the packet in progress complete, for a while.
        set_quit_grace(QUIT_GRACE_MS);
        catch_quit_signals(true);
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
