/*
 * Opens IPv4 TCP sockets, then wraps them in owners that bound their waits with poll. The free
 * functions return a bare descriptor that the caller must close or hand to a Connection; Listener
 * makes its own through listenLoopback and turns each accepted one into a Connection. Reads wait
 * in ready() before they touch the socket, while send tries first and waits only when the buffer
 * is full. The descriptor is the only state a Connection has, and -1 marks it as closed.
 */
#include "kit/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kit {

int listenLoopback(std::uint16_t port, int backlog, std::uint16_t* bound) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof(addr);
    // getsockname overwrites addr with the address actually bound, which is how port 0 becomes the
    // real port. *bound is written only on success.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // close() may change errno, so the value the caller is to see is kept across it.
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    *bound = ntohs(addr.sin_port);
    return fd;
}

int connectLoopback(std::uint16_t port, int receiveBuffer) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int connectFrom(const std::string& from, const std::string& host, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    // inet_pton takes only dotted addresses, so a name such as "localhost" ends here with EINVAL,
    // before any socket exists. The source port stays 0, which leaves its choice to the system.
    if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1 ||
        (!from.empty() && inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1)) {
        errno = EINVAL;
        return -1;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if ((!from.empty() && bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0) ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int connectLoopbackWithin(std::uint16_t port, std::chrono::milliseconds timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof(err);
        // A non-blocking connect reports EINPROGRESS and finishes later. POLLOUT says only that
        // the attempt is over; SO_ERROR tells whether it succeeded, so a refused connection is
        // caught here too.
        if (errno != EINPROGRESS || ::poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            ::close(fd);
            return -1;
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace kit

// ---------------------------------------------------------------- Connection

namespace kit {

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds left, rounded down: 1.7 ms gives 1, 0.4 ms gives 0. A passed deadline gives 0
// rather than a negative number, which poll would take as waiting for ever.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is ready for events; false at the deadline or an error.
bool ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, remainingMs(deadline));
        // Also true for a hang-up or socket error, which poll reports unasked; the caller's next
        // recv or send then shows what happened.
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

}  // namespace

Connection& Connection::operator=(Connection&& o) noexcept {
    // Without this test a self-move would close the descriptor and lose it.
    if (this != &o) {
        close();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

bool Connection::send(const void* data, std::size_t n, std::chrono::milliseconds timeout) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        // Straight away when there is room, as a blocking send would; the
        // time-out only when there is none.
        const ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        // The deadline starts afresh at each stall, so the time-out limits a wait without
        // progress, not the whole transfer. A slow but moving peer can make send last far longer.
        if (!ready(fd_, POLLOUT, Clock::now() + timeout)) return false;
    }
    return true;
}

bool Connection::sendFiller(std::uint64_t count, std::uint8_t value) {
    std::vector<std::uint8_t> piece(1 << 20, value);
    while (count > 0) {
        // With pieces of 1048576 bytes, a count of 2500000 goes out as two full pieces and one of
        // 402848.
        const std::size_t n = count < piece.size() ? static_cast<std::size_t>(count) : piece.size();
        if (!send(piece.data(), n)) return false;
        count -= n;
    }
    return true;
}

bool Connection::recvExact(void* data, std::size_t n, std::chrono::milliseconds timeout) {
    auto* p = static_cast<std::uint8_t*>(data);
    // One deadline covers all n bytes, unlike in send. On failure, bytes already read are gone
    // from the stream and stay in data.
    const auto deadline = Clock::now() + timeout;
    while (n > 0) {
        if (!ready(fd_, POLLIN, deadline)) return false;
        const ssize_t r = ::recv(fd_, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

std::optional<Bytes> Connection::recv(std::size_t n, std::chrono::milliseconds timeout) {
    Bytes out(n);
    if (!recvExact(out.data(), n, timeout)) return std::nullopt;
    return out;
}

long Connection::recvSome(void* data, std::size_t cap, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (!ready(fd_, POLLIN, deadline)) return -1;
        const ssize_t r = ::recv(fd_, data, cap, 0);
        // cap must be above 0, since a zero-length read also returns 0 and would look like the end
        // of the stream.
        if (r >= 0) return static_cast<long>(r);
        if (errno != EINTR) return -1;
    }
}

bool Connection::quietFor(std::chrono::milliseconds window) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(window.count())) <= 0) return true;
    std::uint8_t b;
    // Peeking leaves the byte for the next read. An end of stream counts as quiet, and returns
    // before the window is over.
    return ::recv(fd_, &b, 1, MSG_PEEK) <= 0;
}

bool Connection::waitPeerClosed(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (!ready(fd_, POLLIN, deadline)) return false;
        std::uint8_t buf[4096];
        const ssize_t r = ::recv(fd_, buf, sizeof(buf), 0);
        if (r == 0) return true;
        if (r < 0 && errno != EINTR) return errno == ECONNRESET;
    }
}

void Connection::noDelay() {
    int one = 1;
    if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

void Connection::shutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Connection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Connection::abort() {
    // Lingering switched on with a time of zero makes close() drop unsent data and send RST.
    linger l{1, 0};
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close();
}

// ---------------------------------------------------------------- Listener

Listener::Listener(std::uint16_t port, int backlog) { fd_ = listenLoopback(port, backlog, &port_); }

Connection Listener::accept(std::chrono::milliseconds timeout) {
    if (fd_ < 0 || !ready(fd_, POLLIN, Clock::now() + timeout)) return Connection();
    // If accept4 fails, its -1 makes a Connection that is not open, the same result as a time-out.
    return Connection(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
}

void Listener::close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting to -1 lets the destructor follow an explicit close() without closing a descriptor
    // number that may since have been reused.
    fd_ = -1;
}

}  // namespace kit
