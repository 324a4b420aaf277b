// Loopback sockets for the tests, the benchmarks and the tools.
#pragma once

#include <chrono>
#include <cstdint>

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

}  // namespace kit
