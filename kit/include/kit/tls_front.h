// A TLS front on loopback for tests: it ends TLS for each connection that
// comes to it, with a certificate and key from PEM files, and relays the
// plaintext both ways to a plaintext server on 127.0.0.1. It keeps a copy of
// the bytes as they went on the wire between its clients and itself, so that
// a test can look at what an eavesdropper would see.
//
// Plain OpenSSL and threads, without the test framework. Every wait is a
// poll that the destructor can end.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

typedef struct ssl_ctx_st SSL_CTX;

namespace kit {

// A self-signed certificate and its key (PEM files) for tests, made with
// the openssl command in dir as NAME.pem and NAME.key: common name cn,
// subjectAltName altNames ("DNS:localhost,IP:127.0.0.1"). Empty paths when
// the command failed.
struct Certificate {
    std::string cert, key;
};
Certificate selfSignedCertificate(const std::string& dir, const std::string& name, const std::string& cn,
                                  const std::string& altNames);

class TlsFront {
public:
    // Listens on 127.0.0.1 at a port the system picks; throws
    // std::runtime_error when the certificate or key will not load or it
    // cannot listen. TLS 1.2 and 1.3; version (TLS1_2_VERSION, say) makes
    // that the only one it speaks, at any security level.
    TlsFront(std::uint16_t targetPort, const std::string& certFile, const std::string& keyFile,
             int version = 0);
    ~TlsFront();  // closes every connection and joins its threads
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    std::uint16_t port() const { return port_; }

    // The wire bytes of every connection so far: those that came from its
    // client, and those that went to it (TLS records, handshake included).
    std::string wireFromClients() const;
    std::string wireToClients() const;
    // Handshakes completed, and failed (a client that refused the
    // certificate, say).
    int handshakes() const { return handshakes_; }
    int failedHandshakes() const { return failed_; }
    // The name the latest completed handshake asked for by SNI; "" for none.
    std::string serverName() const;

    // For the recording callback: appends bytes to one direction's copy.
    void record(bool fromClient, const char* data, std::size_t n);

private:
    void acceptLoop();
    void serve(int client);
    bool relay(void* ssl, int client, int server);

    std::uint16_t target_;
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    int waker_ = -1;  // an eventfd: fired once to end every loop
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> handshakes_{0}, failed_{0};
    mutable std::mutex mutex_;
    std::string fromClients_, toClients_, serverName_;
    std::list<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace kit
