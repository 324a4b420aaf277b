// What every module shares: the long-lived globals and the transport helpers.
#ifndef VELLITOR_MAIN_H
#define VELLITOR_MAIN_H

#include <SDL.h>
#include <SDL_net.h>

namespace vellitor {

// Globals, zeroed until start-up fills them; released only by cleanup().
extern const char* serverIP;
extern Uint16 serverPort;
extern SDL_AudioDeviceID audio_dev;  // 0: no audio output, chunks are dropped
extern IPaddress ip;
extern TCPsocket socket;
extern SDL_Window* window;
extern SDL_Renderer* renderer;

// Blocks until exactly len bytes are in buf; returns len, -1 as soon as a
// receive fails, 0 at once for len <= 0. It also gives up (-1) once a quit
// asked for by SIGINT or SIGTERM has waited out its grace. On -1 SDL's error
// says why: "connection closed by server" when the server closed it.
int secure_recv(TCPsocket sock, void* buf, int len);

// Sends len bytes on the connection and returns how many went: len, fewer
// when a quit's grace ran out while the server was not reading (the reply is
// given up), -1 when the connection failed; 0 at once for len <= 0. It waits
// for room in slices of QUIT_POLL_MS, as secure_recv waits for bytes. For a
// socket other than the connection (or when its descriptor could not be
// found) it is SDLNet_TCP_Send. Every reply leaves through here.
int secure_send(TCPsocket sock, const void* buf, int len);

// Waits in slices of QUIT_POLL_MS until fd is ready for events (POLLIN or
// POLLOUT; a failed socket counts as ready, and the next call on it reports
// the failure). False when a quit's grace has run out.
bool wait_fd(int fd, short events);

// A SIGINT or SIGTERM has come: the client is to quit as if its window had
// been closed.
bool quit_requested();

// How long a quit waits for the bytes of the packet in progress, in
// milliseconds: 0 in start-up, QUIT_GRACE_MS in the main loop.
void set_quit_grace(Uint32 ms);
const Uint32 QUIT_GRACE_MS = 1000;

// The longest one wait for the server's bytes lasts before the quit flag is
// looked at again.
const Uint32 QUIT_POLL_MS = 10;

// Bytes already received and not yet handed out by secure_recv, besides
// those that a TLS session holds decrypted.
int recv_buffered();

// Forgets them: for starting over on another connection.
void recv_reset();

// Reads and throws away count bytes in bounded pieces, for payloads too big
// to hold. Returns false when the connection fails first.
bool secure_skip(TCPsocket sock, Uint32 count);

// SDL_main's body: start-up, the main loop and cleanup. 0 when the window
// was closed, -1 on every failure.
int run(int argc, char* argv[]);

// Creates window and renderer (results not examined) of the size asked for,
// or of the largest the client affords (limitWindowSize), and the first title.
void open_window(int width, int height);

// Runs the handler of one packet type whose byte has just been read.
void dispatch(Uint8 type);

// Releases what start-up made; each step only if its object exists.
void cleanup();

// Largest byte count that secure_recv can take.
const Uint32 MAX_RECV = 0x7FFFFFFFu;

}  // namespace vellitor

#endif
