/*
 * Socket setup for a program serving one client, with signals delivered as bytes in a pipe. Failed
 * system calls that matter to the caller go through fail(), which throws with errno's text. The
 * descriptor from stopOnSignals() is meant for acceptOne(), whose poll() then wakes for a
 * connection or a signal. connectTo() connects in blocking mode, so makeStreaming() belongs after
 * it.
 */
#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "kit/net.h"

namespace vellitor::tools {
namespace {

int stopPipe[2] = {-1, -1};

// Runs in signal context, where write() is allowed but locks and allocation are not. errno is
// restored because the interrupted code may be about to read it. If the pipe is full the write
// fails harmlessly, since the pipe is readable already.
void onStop(int) {
    const int saved = errno;
    char c = 1;
    [[maybe_unused]] ssize_t n = write(stopPipe[1], &c, 1);
    errno = saved;
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

int listenLoopback(std::uint16_t port, std::uint16_t* bound) {
    const int fd = kit::listenLoopback(port, 1, bound);
    if (fd < 0) fail("cannot listen on 127.0.0.1:" + std::to_string(port));
    return fd;
}

int acceptOne(int listenFd, int stopFd) {
    for (;;) {
        pollfd p[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            fail("poll");
        }
        // Looked at first, so a stop wins when a client is waiting as well.
        if (p[1].revents) return -1;
        if (p[0].revents) {
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) return fd;
            // These errors mean the waiting connection vanished or the call was interrupted, so
            // poll() starts again.
            if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) fail("accept");
        }
    }
}

int connectTo(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        throw std::runtime_error("cannot resolve " + host + ": " + gai_strerror(rc));
    // Keeps the latest failure across close() and freeaddrinfo(), which may change errno; it is
    // put back for fail(). If a name gives two addresses and the first refuses, the second is
    // still tried.
    int err = 0;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        int rc;
        do rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
        while (rc != 0 && errno == EINTR);
        if (rc == 0) {
            freeaddrinfo(found);
            return fd;
        }
        err = errno;
        close(fd);
    }
    freeaddrinfo(found);
    errno = err;
    fail("cannot connect to " + host + ":" + service);
}

void makeStreaming(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

int stopOnSignals() {
    // The pipe and handlers are set up once; later calls return the same descriptor. Nothing here
    // drains it, so it stays readable after a signal.
    if (stopPipe[0] < 0) {
        if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe");
        struct sigaction sa {};
        sa.sa_handler = onStop;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        signal(SIGPIPE, SIG_IGN);
    }
    return stopPipe[0];
}

bool parsePort(const char* text, std::uint16_t* port) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    // Rejects empty text, trailing characters as in "80x", and values outside the range such as
    // 70000; *port is then left untouched.
    if (end == text || *end != '\0' || errno != 0 || v < 0 || v > 65535) return false;
    *port = static_cast<std::uint16_t>(v);
    return true;
}

std::uint64_t unixMicros() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace vellitor::tools
