// TLS with OpenSSL on the connection's descriptor. The descriptor is made
// non-blocking, so that every wait is a poll that looks at the quit flag, as
// the plaintext waits do; SSL_read and SSL_write report "want read" or "want
// write" instead of blocking. OpenSSL reads no further ahead than the record
// it is decoding, so what it holds back is either decrypted bytes
// (SSL_pending) or part of a record that the socket is still delivering.
#include "tls.h"

#include <SDL.h>
#include <SDL_net.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "main.h"

namespace vellitor {

SSL* tls = nullptr;
static SSL_CTX* tlsContext = nullptr;
static int tlsFd = -1;

// How the session ended once it has: 1 while it is open, 0 when the server
// closed the connection, -1 when it failed, with tlsEndText saying why. A
// session that has ended is never used again, and every later receive gives
// the same answer.
static int tlsEnd = 1;
static char tlsEndText[256];
static char tlsDescription[128];

// The text of OpenSSL's most recent error, or of the system's, for the
// result r of the call that failed.
static void describe_failure(int r, char* text, size_t size) {
    int sysErr = errno;
    int kind = SSL_get_error(tls, r);
    unsigned long err = ERR_peek_last_error();
    long verify = SSL_get_verify_result(tls);
    if (kind == SSL_ERROR_SSL && verify != X509_V_OK) {
        SDL_snprintf(text, size, "certificate verify failed: %s", X509_verify_cert_error_string(verify));
    } else if (kind == SSL_ERROR_SSL && ERR_GET_LIB(err) == ERR_LIB_SSL &&
               ERR_GET_REASON(err) == SSL_R_WRONG_VERSION_NUMBER) {
        // What a server that does not speak TLS answers a handshake with.
        SDL_snprintf(text, size, "not a TLS server (%s)", ERR_reason_error_string(err));
    } else if (kind == SSL_ERROR_SSL && err != 0 && ERR_reason_error_string(err) != nullptr) {
        SDL_snprintf(text, size, "%s", ERR_reason_error_string(err));
    } else if (kind == SSL_ERROR_SYSCALL && sysErr != 0) {
        SDL_snprintf(text, size, "%s", strerror(sysErr));
    } else {
        SDL_snprintf(text, size, "TLS error %d", kind);
    }
}

// True when the failure of the call with result r is the server closing the
// connection: its close_notify, or the end of the stream without one.
static bool is_closed(int r) {
    int sysErr = errno;
    int kind = SSL_get_error(tls, r);
    if (kind == SSL_ERROR_ZERO_RETURN) return true;
    if (kind == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0 && sysErr == 0) return true;
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
    unsigned long err = ERR_peek_last_error();
    return kind == SSL_ERROR_SSL && ERR_GET_LIB(err) == ERR_LIB_SSL &&
           ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
#else
    return false;
#endif
}

// Records the end of the session after a call with result r failed for good
// and returns it as tls_recv does: 0 closed, -1 failed.
static int end_session(int r) {
    if (is_closed(r)) {
        tlsEnd = 0;
    } else {
        describe_failure(r, tlsEndText, sizeof(tlsEndText));
        tlsEnd = -1;
    }
    ERR_clear_error();
    return tlsEnd;
}

static int session_end() {
    if (tlsEnd < 0) SDLNet_SetError("%s", tlsEndText);
    return tlsEnd;
}

// The start-up failure: frees what was made and sets the error.
static bool start_failed(const char* cause) {
    SDLNet_SetError("%s", cause);
    ERR_clear_error();
    if (tls != nullptr) SSL_free(tls);
    tls = nullptr;
    if (tlsContext != nullptr) SSL_CTX_free(tlsContext);
    tlsContext = nullptr;
    return false;
}

bool tls_start(int fd, const char* host) {
    tlsEnd = 1;
    tlsFd = fd;
    ERR_clear_error();
    tlsContext = SSL_CTX_new(TLS_client_method());
    if (tlsContext == nullptr) return start_failed("cannot make a TLS context");
    SSL_CTX_set_min_proto_version(tlsContext, TLS1_2_VERSION);
    SSL_CTX_set_verify(tlsContext, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(tlsContext);
    const char* ca = getenv(TLS_CA_VARIABLE);
    if (ca != nullptr && ca[0] != '\0' && SSL_CTX_load_verify_locations(tlsContext, ca, nullptr) != 1) {
        char cause[512];
        // The system's reason where there is one (a file that is not there),
        // else OpenSSL's last.
        const char* why = nullptr;
        for (unsigned long err = ERR_get_error(); err != 0; err = ERR_get_error()) {
#ifdef ERR_SYSTEM_ERROR
            if (ERR_SYSTEM_ERROR(err)) {
                why = strerror(ERR_GET_REASON(err));
                break;
            }
#endif
            if (ERR_reason_error_string(err) != nullptr) why = ERR_reason_error_string(err);
        }
        SDL_snprintf(cause, sizeof(cause), "cannot load %s=%s: %s", TLS_CA_VARIABLE, ca,
                     why != nullptr ? why : "no certificates");
        return start_failed(cause);
    }
    // A send may go out a record at a time, and a send that found no room is
    // retried from where it stopped, as secure_send does with send().
    SSL_CTX_set_mode(tlsContext, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    tls = SSL_new(tlsContext);
    if (tls == nullptr) return start_failed("cannot make a TLS session");
    // An IP address is checked against the certificate's addresses and sent
    // no SNI; a name is checked against its names and sent as SNI.
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(host);
    bool named;
    if (address != nullptr) {
        ASN1_OCTET_STRING_free(address);
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), host) == 1;
    } else {
        SSL_set_hostflags(tls, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        named = SSL_set1_host(tls, host) == 1 && SSL_set_tlsext_host_name(tls, host) == 1;
    }
    if (!named) return start_failed("cannot check the server's name");
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 || SSL_set_fd(tls, fd) != 1)
        return start_failed("cannot use the connection's socket");

    for (;;) {
        ERR_clear_error();
        errno = 0;
        int r = SSL_connect(tls);
        if (r == 1) break;
        int kind = SSL_get_error(tls, r);
        if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
            if (!wait_fd(fd, kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT))
                return start_failed("quit while waiting for the server");
            continue;
        }
        char cause[300];
        if (is_closed(r) && SSL_get_verify_result(tls) == X509_V_OK) {
            SDL_snprintf(cause, sizeof(cause), "connection closed by server during the TLS handshake");
        } else {
            describe_failure(r, cause, sizeof(cause));
        }
        return start_failed(cause);
    }
    SDL_snprintf(tlsDescription, sizeof(tlsDescription), "%s, %s", SSL_get_version(tls),
                 SSL_get_cipher_name(tls));
    return true;
}

const char* tls_description() { return tlsDescription; }

int tls_recv(void* buf, int len) {
    for (;;) {
        if (tlsEnd <= 0) return session_end();
        // Bytes already decrypted need no wait.
        if (SSL_pending(tls) == 0 && !wait_fd(tlsFd, POLLIN)) {
            SDLNet_SetError("quit while waiting for the server");
            return -1;
        }
        ERR_clear_error();
        errno = 0;
        int n = SSL_read(tls, buf, len);
        if (n > 0) return n;
        int kind = SSL_get_error(tls, n);
        if (kind == SSL_ERROR_WANT_READ) continue;  // a record without data, or part of one
        if (kind == SSL_ERROR_WANT_WRITE) {
            // OpenSSL has something to answer first (a key update).
            if (!wait_fd(tlsFd, POLLOUT)) {
                SDLNet_SetError("quit while waiting for the server");
                return -1;
            }
            continue;
        }
        end_session(n);
    }
}

int tls_send(const void* buf, int len) {
    if (tlsEnd <= 0) {
        errno = EPIPE;
        return -1;
    }
    ERR_clear_error();
    errno = 0;
    int n = SSL_write(tls, buf, len);
    if (n > 0) return n;
    int kind = SSL_get_error(tls, n);
    if (kind == SSL_ERROR_WANT_WRITE) {
        errno = EAGAIN;
        return -1;
    }
    if (kind == SSL_ERROR_WANT_READ) {
        // Not while TLS 1.3 and 1.2 run without renegotiation; should it
        // come, wait for the server's bytes, then for room as usual.
        wait_fd(tlsFd, POLLIN);
        errno = EAGAIN;
        return -1;
    }
    end_session(n);
    errno = tlsEnd == 0 ? EPIPE : EIO;
    return -1;
}

bool tls_ready(bool socketReadable) {
    if (tlsEnd <= 0 || SSL_pending(tls) > 0) return true;
    if (!socketReadable) return false;
    // Let OpenSSL take in what has come, without waiting: data makes the read
    // worthwhile, and so do the end and a failure, which the read reports.
    unsigned char c;
    ERR_clear_error();
    errno = 0;
    int n = SSL_peek(tls, &c, 1);
    if (n > 0) return true;
    int kind = SSL_get_error(tls, n);
    if (kind == SSL_ERROR_WANT_READ) {
        // Part of a record: the read waits for the rest, as a plaintext read
        // waits for a payload. Records without data were taken in whole.
        return SSL_has_pending(tls) == 1;
    }
    if (kind == SSL_ERROR_WANT_WRITE) return false;
    end_session(n);
    return true;
}

void tls_close() {
    if (tls != nullptr) {
        // One attempt at close_notify, without waiting: the client leaves.
        if (tlsEnd > 0 && SSL_is_init_finished(tls)) SSL_shutdown(tls);
        SSL_free(tls);
    }
    tls = nullptr;
    if (tlsContext != nullptr) SSL_CTX_free(tlsContext);
    tlsContext = nullptr;
    ERR_clear_error();
    tlsFd = -1;
}

}  // namespace vellitor
