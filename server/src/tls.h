// TLS for the server's connections, on OpenSSL: a context loaded from a
// certificate and key, and the reads and writes of a session that speaks
// TLS. The socket I/O under TLS is our own (a BIO over the non-blocking
// socket that sends with MSG_NOSIGNAL), so a player who hangs up raises no
// SIGPIPE, and every wait stays the reactor's.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vellitor::tls {

struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
using Ssl = std::unique_ptr<SSL, SslFree>;

// A server's TLS: TLS 1.2 at least, the certificate chain and key from PEM
// files. Throws Error(InvalidArgument) naming the file and OpenSSL's reason.
class Context {
public:
    static std::shared_ptr<Context> load(const std::string& certificateFile, const std::string& keyFile);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // A server-side connection over fd, whose handshake has not started.
    Ssl accept(int fd) const;

private:
    explicit Context(SSL_CTX* ctx) : ctx_(ctx) {}
    SSL_CTX* ctx_;
};

// The first byte of a TLS connection: a handshake record (ClientHello).
constexpr std::uint8_t kHandshakeRecord = 0x16;

// OpenSSL's reasons for the last failure on this thread, as one line (and
// the queue cleared); `fallback` when it has none.
std::string lastError(const char* fallback);

enum class Step { Done, WantRead, WantWrite, Closed, Failed };

// One step of the handshake (server side).
Step handshake(SSL* ssl);
// Reads what has arrived, up to cap, into buf: the count in *got (0 with
// WantRead or WantWrite: nothing yet).
Step read(SSL* ssl, std::uint8_t* buf, std::size_t cap, std::size_t* got);
// Writes up to n bytes: the count taken in *put.
Step write(SSL* ssl, const std::uint8_t* data, std::size_t n, std::size_t* put);
// Tells the peer the stream ends, if its socket takes it now; never waits.
void close(SSL* ssl);

}  // namespace vellitor::tls
