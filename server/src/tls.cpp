/*
 * Runs TLS sessions over non-blocking sockets and reports handshakes, reads and writes as a Step,
 * so the waiting is left to the caller. A loaded Context makes sessions through accept(); the
 * caller repeats handshake() until Done, then uses read() and write(), trying again when the
 * socket is ready after WantRead or WantWrite. The BIO callbacks turn a full or empty socket into
 * OpenSSL's retry flags, which stepOf() turns into those steps.
 */
#include "tls.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "vellitor/error.h"

namespace vellitor::tls {

namespace {

// The socket under a connection, with flags that a plain socket BIO cannot
// give: MSG_NOSIGNAL on every send. The fd lives in the BIO's data.
int fdOf(BIO* b) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))); }

// The retry flag separates a full socket from a dead one: without it SSL_get_error() would report
// a system error, and stepOf() would not answer WantWrite.
int bioWrite(BIO* b, const char* data, int n) {
    BIO_clear_retry_flags(b);
    for (;;) {
        const ssize_t w = ::send(fdOf(b), data, static_cast<std::size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w >= 0) return static_cast<int>(w);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
        return -1;
    }
}

int bioRead(BIO* b, char* buf, int n) {
    BIO_clear_retry_flags(b);
    for (;;) {
        const ssize_t r = ::recv(fdOf(b), buf, static_cast<std::size_t>(n), MSG_DONTWAIT);
        if (r >= 0) return static_cast<int>(r);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
        return -1;
    }
}

// OpenSSL flushes the BIO during the handshake and needs success; nothing is buffered here, so
// there is nothing to do.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* socketMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vellitor socket");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_ctrl(m, bioCtrl);
        BIO_meth_set_create(m, bioCreate);
        return m;
    }();
    return method;
}

// Must directly follow the call that gave result, on the same thread, as SSL_get_error() also
// looks at the thread's error queue. The callers clear that queue first: an old entry would turn a
// plain WantRead into Failed.
Step stepOf(SSL* ssl, int result) {
    switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ: return Step::WantRead;
    case SSL_ERROR_WANT_WRITE: return Step::WantWrite;
    case SSL_ERROR_ZERO_RETURN: return Step::Closed;
    case SSL_ERROR_SYSCALL:
        // The socket ended under TLS: a reset, or an end without close_notify.
        return ERR_peek_error() == 0 ? Step::Closed : Step::Failed;
    default: return Step::Failed;
    }
}

}  // namespace

std::string lastError(const char* fallback) {
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(e, text, sizeof(text));
        if (!out.empty()) out += "; ";
        out += text;
    }
    return out.empty() ? fallback : out;
}

std::shared_ptr<Context> Context::load(const std::string& certificateFile, const std::string& keyFile) {
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) throw Error(ErrorCode::Io, "TLS: " + lastError("no context"));
    // Owned from here on, so the throws below free the SSL_CTX.
    std::shared_ptr<Context> c(new Context(ctx));
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Sessions write from buffers that move between tries and take what
    // fits: the writer's loop keeps its place.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    // No tickets or session cache: every game is one long connection.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    if (SSL_CTX_use_certificate_chain_file(ctx, certificateFile.c_str()) != 1)
        throw Error(ErrorCode::InvalidArgument,
                    "TLS certificate " + certificateFile + ": " + lastError("cannot be read"));
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        throw Error(ErrorCode::InvalidArgument, "TLS key " + keyFile + ": " + lastError("cannot be read"));
    if (SSL_CTX_check_private_key(ctx) != 1)
        throw Error(ErrorCode::InvalidArgument,
                    "TLS key " + keyFile + " does not belong to " + certificateFile + ": " + lastError("mismatch"));
    return c;
}

// Sessions hold their own reference to the SSL_CTX, so they may outlive the Context.
Context::~Context() { SSL_CTX_free(ctx_); }

Ssl Context::accept(int fd) const {
    Ssl ssl(SSL_new(ctx_));
    BIO* bio = ssl ? BIO_new(socketMethod()) : nullptr;
    if (!bio) throw Error(ErrorCode::Io, "TLS: " + lastError("out of memory"));
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    // One BIO serves both directions and now belongs to the session, which frees it. It has no
    // destroy callback, so the socket stays open and closing it is left to the caller.
    SSL_set_bio(ssl.get(), bio, bio);
    SSL_set_accept_state(ssl.get());
    return ssl;
}

Step handshake(SSL* ssl) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl);
    return r == 1 ? Step::Done : stepOf(ssl, r);
}

Step read(SSL* ssl, std::uint8_t* buf, std::size_t cap, std::size_t* got) {
    *got = 0;
    ERR_clear_error();
    const int r = SSL_read_ex(ssl, buf, cap, got);
    return r == 1 ? Step::Done : stepOf(ssl, r);
}

// With partial writes on, Done may come with *put below n; the caller goes on from there.
Step write(SSL* ssl, const std::uint8_t* data, std::size_t n, std::size_t* put) {
    *put = 0;
    ERR_clear_error();
    const int r = SSL_write_ex(ssl, data, n, put);
    return r == 1 ? Step::Done : stepOf(ssl, r);
}

void close(SSL* ssl) {
    ERR_clear_error();
    // OpenSSL treats a shutdown during the handshake as an error. The result is ignored and the
    // queue cleared again, so a failure here does not turn up in a later lastError().
    if (SSL_is_init_finished(ssl)) SSL_shutdown(ssl);
    ERR_clear_error();
}

}  // namespace vellitor::tls
