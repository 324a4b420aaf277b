/*
 * Puts a TLS server on a loopback port in front of a plain TCP server and records the encrypted
 * bytes that pass. One thread accepts clients, and each client gets its own thread, which does the
 * handshake, connects to the target and relays both ways. The recorded bytes, the last server name
 * and the thread list are shared under mutex_. An eventfd interrupts the waits of all threads when
 * the front is destroyed. A helper makes a short-lived certificate with the openssl tool.
 */
#include "kit/tls_front.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "kit/net.h"
#include "kit/process.h"

namespace kit {

// Returns empty paths on any failure: no process, no exit within 30 seconds, a nonzero status or
// an unreadable certificate. The key is written without a passphrase, so it can be loaded without
// a prompt.
Certificate selfSignedCertificate(const std::string& dir, const std::string& name, const std::string& cn,
                                  const std::string& altNames) {
    Certificate c{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
    Spawn s;
    s.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-days", "2", "-subj", "/CN=" + cn, "-addext", "subjectAltName=" + altNames,
              "-keyout", c.key, "-out", c.cert};
    s.searchPath = true;
    s.in = s.out = s.err = kDevNull;
    const pid_t pid = spawn(s);
    if (pid < 0) return {};
    const std::optional<int> status = waitExit(pid, std::chrono::seconds(30));
    // A tool that is still running is killed and reaped, so no process is left behind.
    if (!status) killAndReap(pid);
    if (!status || *status != 0 || ::access(c.cert.c_str(), R_OK) != 0) return {};
    return c;
}
namespace {

// Copies what the socket BIO reads and writes into the front's record.
long recordWire(BIO* bio, int oper, const char* data, std::size_t, int, long, int ret,
                std::size_t* processed) {
    // The argument is the front that serve() stored in the BIO.
    auto* front = reinterpret_cast<TlsFront*>(BIO_get_callback_arg(bio));
    if (front != nullptr && ret > 0 && processed != nullptr && *processed > 0) {
        // OpenSSL calls back before and after each operation. BIO_CB_RETURN marks the call after
        // it, when data holds the bytes that really moved.
        if (oper == (BIO_CB_READ | BIO_CB_RETURN)) front->record(true, data, *processed);
        if (oper == (BIO_CB_WRITE | BIO_CB_RETURN)) front->record(false, data, *processed);
    }
    // What the callback returns becomes the result of the BIO operation, so ret goes through
    // unchanged.
    return ret;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Waits until fd is ready for events, or the waker fires (false).
bool waitFor(int fd, short events, int waker) {
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {waker, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The waker is looked at first, so stopping wins over a socket that is ready as well.
        if (p[1].revents != 0) return false;
        // Errors and hangups count as ready too; the caller's next read or write then reports
        // them.
        if (p[0].revents != 0) return true;
    }
}

}  // namespace

TlsFront::TlsFront(std::uint16_t targetPort, const std::string& certFile, const std::string& keyFile,
                   int version)
    : target_(targetPort) {
    context_ = SSL_CTX_new(TLS_server_method());
    if (context_ == nullptr) throw std::runtime_error("tls front: no TLS context");
    // A nonzero version pins the front to exactly that protocol version; 0 allows TLS 1.2 and up.
    if (version != 0) {
        SSL_CTX_set_security_level(context_, 0);  // older versions too
        SSL_CTX_set_min_proto_version(context_, version);
        SSL_CTX_set_max_proto_version(context_, version);
    } else {
        SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    }
    // Partial writes let SSL_write return after part of the data, which relay() counts in sent.
    // The other mode accepts a retry from a different buffer address.
    SSL_CTX_set_mode(context_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(context_, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        // The destructor does not run when the constructor throws, so the context is freed by hand
        // on these paths.
        SSL_CTX_free(context_);
        throw std::runtime_error("tls front: cannot load " + certFile + " and " + keyFile);
    }
    listener_ = listenLoopback(0, 16, &port_);
    if (listener_ < 0) {
        SSL_CTX_free(context_);
        throw std::runtime_error("tls front: cannot listen");
    }
    waker_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, because the thread uses the listener, the waker and the context at once.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TlsFront::~TlsFront() {
    // Set before the wake-up, so a handshake that is cut short by it is not counted as failed.
    stopping_ = true;
    std::uint64_t one = 1;
    // Nothing reads the eventfd, so it stays readable and this one write wakes every waiting
    // thread.
    [[maybe_unused]] ssize_t w = ::write(waker_, &one, sizeof(one));
    // The acceptor goes first: it is the one that adds to connections_, so the list no longer
    // grows after this.
    acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::thread& t : connections_) t.join();
    }
    ::close(listener_);
    ::close(waker_);
    SSL_CTX_free(context_);
}

std::string TlsFront::wireFromClients() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fromClients_;
}

std::string TlsFront::wireToClients() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return toClients_;
}

// Holds the name from the latest completed handshake, or nothing if that client sent none.
std::string TlsFront::serverName() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return serverName_;
}

// All connections append to the same two strings, so the bytes of simultaneous clients are mixed
// in the order they moved.
void TlsFront::record(bool fromClient, const char* data, std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    (fromClient ? fromClients_ : toClients_).append(data, n);
}

void TlsFront::acceptLoop() {
    while (!stopping_) {
        if (!waitFor(listener_, POLLIN, waker_)) return;
        int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // A client may be gone before it is accepted; the loop then waits for the next one.
        if (client < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        // Finished threads stay in the list until the destructor joins them.
        connections_.emplace_back([this, client] { serve(client); });
    }
}

void TlsFront::serve(int client) {
    setNonBlocking(client);
    SSL* ssl = SSL_new(context_);
    // With BIO_NOCLOSE, SSL_free releases the BIO but not the socket, which is closed at the end
    // of this function.
    BIO* bio = BIO_new_socket(client, BIO_NOCLOSE);
    BIO_set_callback_arg(bio, reinterpret_cast<char*>(this));
    // Installed before the handshake, so the record includes the handshake bytes.
    BIO_set_callback_ex(bio, recordWire);
    SSL_set_bio(ssl, bio, bio);
    bool accepted = false;
    for (;;) {
        // SSL_get_error also looks at this thread's error queue, where an old entry would make a
        // mere wait look like a failure.
        ERR_clear_error();
        int r = SSL_accept(ssl);
        if (r == 1) {
            accepted = true;
            break;
        }
        int kind = SSL_get_error(ssl, r);
        if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) break;
        // The handshake may need either direction, so the wait follows what OpenSSL asked for.
        if (!waitFor(client, kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, waker_)) break;
    }
    int server = -1;
    if (!accepted) {
        if (!stopping_) ++failed_;
    } else {
        ++handshakes_;
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            serverName_ = name != nullptr ? name : "";
        }
        server = connectLoopback(target_);
    }
    // Without a handshake or a connection to the target, server is still negative and the relay is
    // skipped.
    bool orderly = server >= 0 && relay(ssl, client, server);
    if (orderly) SSL_shutdown(ssl);  // one close_notify, without waiting
    SSL_free(ssl);
    ERR_clear_error();
    if (server >= 0) ::close(server);
    ::close(client);
}

// Relays until one side ends (true: the server closed, or the client did in
// order) or fails (false).
bool TlsFront::relay(void* session, int client, int server) {
    SSL* ssl = static_cast<SSL*>(session);
    setNonBlocking(server);
    // One buffer serves both directions, because each chunk is sent in full before the next read.
    // Its 16 KiB match the largest plaintext of a TLS record.
    std::vector<char> buf(16 * 1024);
    for (;;) {
        // What the client sent, decrypted, to the server. SSL_read first:
        // OpenSSL may hold bytes that the socket no longer shows.
        for (;;) {
            ERR_clear_error();
            int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
            if (n <= 0) {
                int kind = SSL_get_error(ssl, n);
                // Nothing more to decrypt for now, so the other direction gets its turn.
                if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) break;
                // True only if the client sent close_notify; a connection that just breaks off
                // counts as a failure.
                return kind == SSL_ERROR_ZERO_RETURN;
            }
            // send() may take only part: of 1000 bytes with 600 accepted, the next round sends the
            // 400 from offset 600.
            for (int sent = 0; sent < n;) {
                ssize_t w =
                    ::send(server, buf.data() + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                if (w > 0) {
                    sent += static_cast<int>(w);
                } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                    if (!waitFor(server, POLLOUT, waker_)) return false;
                } else {
                    return false;
                }
            }
        }
        // What the server sent, encrypted, to the client.
        for (;;) {
            ssize_t n = ::recv(server, buf.data(), buf.size(), 0);
            // The server closed its side, and everything received earlier has already been written
            // to the client.
            if (n == 0) return true;
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
                return false;
            }
            for (ssize_t sent = 0; sent < n;) {
                ERR_clear_error();
                int w = SSL_write(ssl, buf.data() + sent, static_cast<int>(n - sent));
                if (w > 0) {
                    sent += w;
                    continue;
                }
                int kind = SSL_get_error(ssl, w);
                if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) return false;
                // SSL_write can also need to read first, so the wait uses the direction it
                // reported.
                if (!waitFor(client, kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, waker_)) return false;
            }
        }
        // Both sides had nothing left to read, so sleeping here until either socket or the waker
        // stirs leaves no data behind.
        pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {waker_, POLLIN, 0}};
        if (::poll(p, 3, -1) < 0 && errno != EINTR) return false;
        if (p[2].revents != 0) return false;
    }
}

}  // namespace kit
