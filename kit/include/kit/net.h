// Loopback sockets for the tests, the benchmarks and the tools: plain
// descriptors, and the Listener and Connection most of them use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kit {

// A TCP socket listening on 127.0.0.1:port (0: a port the system picks), with
// SO_REUSEADDR and close-on-exec; *bound gets the port it has. -1 (errno set)
// when it cannot listen.
int listenLoopback(std::uint16_t port, int backlog, std::uint16_t* bound);

// A TCP socket connected to 127.0.0.1:port (blocking, close-on-exec); -1
// when it cannot connect. receiveBuffer > 0 sets SO_RCVBUF first, where it
// still sizes the connection's window.
int connectLoopback(std::uint16_t port, int receiveBuffer = 0);

// The same, but waiting at most timeout for the connection (a full listen
// queue drops the handshake rather than refusing it); blocking once made.
// -1 when it is not made in time.
int connectLoopbackWithin(std::uint16_t port, std::chrono::milliseconds timeout);

// A TCP socket connected to host:port (IPv4), bound first to the address
// `from` when it is not empty (127.0.0.2, say: a client from elsewhere, or
// one of several sources); blocking, close-on-exec. -1 (errno set) when it
// cannot bind or connect.
int connectFrom(const std::string& from, const std::string& host, std::uint16_t port);

using Bytes = std::vector<std::uint8_t>;
// How long a wait of Connection and Listener lasts unless told otherwise.
inline constexpr std::chrono::milliseconds kNetWait{10000};

// One end of a TCP connection. Every wait has a time-out: a read that gets
// nothing for that long, a write that cannot move a byte for that long, fail.
class Connection {
public:
    Connection() = default;
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() { close(); }
    Connection(Connection&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Connection& operator=(Connection&& o) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // All of it, or false (the peer went, or no progress within the time-out).
    bool send(const Bytes& b, std::chrono::milliseconds timeout = kNetWait) {
        return send(b.data(), b.size(), timeout);
    }
    bool send(const void* data, std::size_t n, std::chrono::milliseconds timeout = kNetWait);
    // Sends count bytes of filler, in pieces, without holding them all.
    bool sendFiller(std::uint64_t count, std::uint8_t value = 0);
    // Exactly n bytes, all within the time-out; none at the end of the stream.
    std::optional<Bytes> recv(std::size_t n, std::chrono::milliseconds timeout = kNetWait);
    bool recvExact(void* data, std::size_t n, std::chrono::milliseconds timeout = kNetWait);
    // What is there, at least one byte: its count; 0 at the end of the stream,
    // -1 at the time-out or an error.
    long recvSome(void* data, std::size_t cap, std::chrono::milliseconds timeout = kNetWait);
    // True when nothing at all arrives within the window.
    bool quietFor(std::chrono::milliseconds window);
    // Reads and drops everything; true when the peer closed its end (or reset
    // it) within the time-out.
    bool waitPeerClosed(std::chrono::milliseconds timeout = kNetWait);

    // TCP_NODELAY: every write leaves at once rather than waiting to fill a segment.
    void noDelay();
    void shutdownWrite();
    void close();
    // Resets the connection (RST) instead of closing it in order, so that the
    // peer's next send fails at once.
    void abort();

private:
    int fd_ = -1;
};

// A listening socket on 127.0.0.1; port 0 lets the system choose the port.
class Listener {
public:
    explicit Listener(std::uint16_t port = 0, int backlog = 4);
    ~Listener() { close(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool ok() const { return fd_ >= 0; }  // bound and listening
    std::uint16_t port() const { return port_; }
    // The next connection; not open when none came within the time-out.
    Connection accept(std::chrono::milliseconds timeout = kNetWait);
    void close();

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace kit
