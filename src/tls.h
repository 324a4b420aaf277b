// TLS on the connection, for a host given as tls:HOST: the handshake, and the
// receive and send that secure_recv and secure_send use in place of the
// socket's own while a session is open. Plaintext never gets past the test
// of tls against null.
#ifndef VELLITOR_TLS_H
#define VELLITOR_TLS_H

#include <openssl/ssl.h>

namespace vellitor {

// The prefix of the host argument that asks for TLS. A host name cannot hold
// a colon, so no host that resolves today is read differently.
const char TLS_PREFIX[] = "tls:";
const int TLS_PREFIX_LEN = 4;

// The environment variable naming a PEM file of certificates trusted besides
// the system's, for servers with certificates of their own making.
const char TLS_CA_VARIABLE[] = "VELLITOR_TLS_CA";

// The open session on socket; null for a plaintext connection.
extern SSL* tls;

// Puts fd (the connection's descriptor) in non-blocking mode and completes a
// TLS handshake on it, 1.3 preferred and 1.2 at least, with the server's
// certificate verified against the system's trust store and TLS_CA_VARIABLE's
// file, for host (checked as a name, with SNI, or as an IP address). Waits
// for the server in slices that look at the quit flag. True with tls set;
// false with SDL_net's error ending in the cause.
bool tls_start(int fd, const char* host);

// What the session is: "TLSv1.3, TLS_AES_256_GCM_SHA384", for the log.
const char* tls_description();

// As SDLNet_TCP_Recv: waits (looking at the quit flag) until bytes arrive,
// and returns how many went into buf (at most len), 0 when the server has
// ended the connection, -1 when it failed (SDL_net's error says why).
int tls_recv(void* buf, int len);

// As send() with MSG_DONTWAIT: the number of bytes taken, or -1 with errno
// EAGAIN when there is no room now (wait for the socket to be writable) or
// another errno when the connection failed.
int tls_send(const void* buf, int len);

// For the main loop: whether a packet-type read is worth starting, given
// whether the socket is readable. Bytes already decrypted count although the
// socket has nothing more; a readable socket whose records carried no data
// (a session ticket, say) does not, so that the loop does not block on it.
bool tls_ready(bool socketReadable);

// Says goodbye to the server where the session is intact, and frees it.
void tls_close();

}  // namespace vellitor

#endif
