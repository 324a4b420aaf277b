// Every socket call of the server library lives in net.cpp; the rest of the
// library calls these few functions. Sockets are non-blocking and every wait
// is a poll with a deadline, so no call blocks longer than its caller allows.
// Failures throw vellitor::Error without the peer's name; callers add it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vellitor::net {

using Clock = std::chrono::steady_clock;

// A bound, listening, non-blocking TCP socket. Throws Error(Listen).
int listenTcp(const std::string& host, std::uint16_t port, int backlog);
std::uint16_t localPort(int fd);

// A counter that wakes a poll from another thread (eventfd).
int makeWaker();
void wake(int waker);

// Waits until a connection arrives (returns its fd, non-blocking, with
// TCP_NODELAY, and its "address:port" in *peer), the waker fires (-1) or
// the deadline passes (-2).
constexpr int kWoken = -1, kTimedOut = -2;
int acceptClient(int listener, int waker, Clock::time_point deadline, std::string* peer);

// Makes an existing connected socket ready for the session: non-blocking,
// TCP_NODELAY where the socket is TCP.
void prepare(int fd);

// Sends all n bytes. Throws Error(Timeout) when the peer takes no byte for
// `stall`, Error(Closed) when it has gone.
void sendAll(int fd, const std::uint8_t* data, std::size_t n, std::chrono::milliseconds stall);

// Receives what is there, up to cap bytes, waiting until the deadline for at
// least one. Throws Error(Timeout) at the deadline, Error(Closed) at the end
// of the stream.
std::size_t recvSome(int fd, std::uint8_t* buf, std::size_t cap, Clock::time_point deadline);

// Receives what is there now, without waiting: 0 when nothing is. Throws
// Error(Closed) at the end of the stream.
std::size_t recvNow(int fd, std::uint8_t* buf, std::size_t cap);

// Sleeps until the deadline unless bytes or the end of the stream arrive
// first; true when they did (the sleep was cut short).
bool sleepUnlessReadable(int fd, Clock::time_point deadline);

// Ends both directions: blocked and later calls on fd fail at once.
void shutdownBoth(int fd);
void closeFd(int fd);

}  // namespace vellitor::net
