#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fiber.h"
#include "proxy_header.h"
#include "vellitor/server.h"

namespace vellitor::net {
namespace {

[[noreturn]] void fail(ErrorCode code, const std::string& what, int err) {
    throw Error(code, what + ": " + std::strerror(err));
}

// The peer is gone for these; anything else is a fault of its own.
ErrorCode classify(int err) {
    return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ESHUTDOWN ? ErrorCode::Closed
                                                                                    : ErrorCode::Io;
}

// Waits for events on fd until the deadline; 0 when it passed, EINTR retried.
// ppoll, not poll: a frame slot is not a whole number of milliseconds.
// On a game thread's fiber the wait lets the thread's other games run.
short waitFor(int fd, short events, Clock::time_point deadline) {
    if (const int got = fiber::wait(fd, events, deadline); got >= 0) return static_cast<short>(got);
    for (;;) {
        auto left = deadline - Clock::now();
        if (left < Clock::duration::zero()) left = Clock::duration::zero();
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd p{fd, events, 0};
        int r = ppoll(&p, 1, &ts, nullptr);
        if (r > 0) return p.revents;
        if (r == 0) return 0;
        if (errno != EINTR) fail(ErrorCode::Io, "poll", errno);
    }
}

Clock::time_point after(std::chrono::milliseconds d) {
    // milliseconds::max() means no limit; keep the sum from overflowing.
    if (d > std::chrono::hours(24 * 365)) return Clock::time_point::max();
    return Clock::now() + d;
}

std::string addressOf(const sockaddr_storage& a) {
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (a.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
        port = ntohs(in->sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
        port = ntohs(in6->sin6_port);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    return std::string(host) + ":" + std::to_string(port);
}

}  // namespace

int listenTcp(const std::string& host, std::uint16_t port, int backlog) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) throw Error(ErrorCode::Listen, "cannot resolve " + host + ": " + gai_strerror(rc));
    int err = 0;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, backlog) == 0) {
            freeaddrinfo(found);
            return fd;
        }
        err = errno;
        ::close(fd);
    }
    freeaddrinfo(found);
    fail(ErrorCode::Listen, "cannot listen on " + host + ":" + service, err);
}

std::uint16_t localPort(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

int makeWaker() {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) fail(ErrorCode::Io, "eventfd", errno);
    return fd;
}

void wake(int waker) {
    std::uint64_t one = 1;
    // A full counter still wakes every poll, so a failed write is harmless.
    [[maybe_unused]] ssize_t r = ::write(waker, &one, sizeof(one));
}

int acceptClient(int listener, int waker, Clock::time_point deadline, std::string* peer) {
    for (;;) {
        auto left = deadline - Clock::now();
        if (left < Clock::duration::zero()) left = Clock::duration::zero();
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd p[2] = {{listener, POLLIN, 0}, {waker, POLLIN, 0}};
        int r = ppoll(p, 2, deadline == Clock::time_point::max() ? nullptr : &ts, nullptr);
        if (r < 0) {
            if (errno == EINTR) continue;
            fail(ErrorCode::Io, "poll", errno);
        }
        if (p[1].revents != 0) return kWoken;
        if (r == 0) return kTimedOut;
        sockaddr_storage a{};
        socklen_t len = sizeof(a);
        int fd = accept4(listener, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Gone before we got to it: the next one.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED ||
                errno == EPROTO)
                continue;
            // Out of descriptors or memory for a moment: the connection stays
            // queued and the listener readable, so wait a little (for the
            // waker only) rather than spin.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                if (waitFor(waker, POLLIN,
                            std::min(deadline, Clock::now() + std::chrono::milliseconds(50))) != 0)
                    return kWoken;
                continue;
            }
            fail(ErrorCode::Io, "accept", errno);
        }
        prepare(fd);
        *peer = addressOf(a);
        return fd;
    }
}

void drain(int waker) {
    std::uint64_t n = 0;
    [[maybe_unused]] ssize_t r = ::read(waker, &n, sizeof(n));
}

// ---------------------------------------------------------------- Gate

Gate::Gate(int listener, int waker, int done, Limits limits, Report report)
    : listener_(listener), waker_(waker), done_(done), limits_(limits), report_(std::move(report)) {
    pending_.reserve(std::min<std::size_t>(limits_.pending, 64));
}

Gate::~Gate() {
    for (const Pending& p : pending_) ::close(p.fd);
    for (const auto& r : ready_) ::close(r.first);
}

std::string Gate::name(const Pending& p) const {
    if (p.proxied) {
        auto it = proxied_.find(p.fd);
        if (it != proxied_.end() && !it->second.player.empty()) return it->second.player;
    }
    char host[INET6_ADDRSTRLEN] = "?";
    inet_ntop(p.addrLen == 4 ? AF_INET : AF_INET6, p.addr, host, sizeof(host));
    return p.addrLen == 4 ? std::string(host) + ":" + std::to_string(p.port)
                          : "[" + std::string(host) + "]:" + std::to_string(p.port);
}

void Gate::drop(std::size_t i, Outcome why, const Error* error) {
    Pending p = pending_[i];
    const std::string peer = why == Outcome::HealthCheck || why == Outcome::Evicted ? std::string() : name(p);
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
    proxied_.erase(p.fd);
    ::close(p.fd);
    if (report_) report_(why, peer, error);
}

bool Gate::trusted(const Pending& p) const {
    for (const auto& t : limits_.trusted)
        if (t.size() == p.addrLen && std::memcmp(t.data(), p.addr, p.addrLen) == 0) return true;
    return false;
}

// Reads the PROXY header of a balancer's connection, and not a byte of the
// greeting behind it: what is there is peeked, and only the header's own
// bytes are taken.
bool Gate::readHeader(std::size_t k) {
    Pending& p = pending_[k];
    Proxied& x = proxied_[p.fd];
    if (x.done) return true;
    std::uint8_t buf[proxy::kMaxHeader];
    const std::size_t room = proxy::kMaxHeader - x.header.size();
    ssize_t n = ::recv(p.fd, buf, room, MSG_DONTWAIT | MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    if (n <= 0) {
        if (x.header.empty()) {
            drop(k, Outcome::HealthCheck, nullptr);  // the balancer's own TCP check
        } else {
            Error e(ErrorCode::Closed,
                    name(p) + ": the balancer closed the connection inside its PROXY header");
            drop(k, Outcome::Bad, &e);
        }
        return false;
    }
    const std::size_t before = x.header.size();
    x.header.insert(x.header.end(), buf, buf + n);
    proxy::Header h = proxy::parse(x.header.data(), x.header.size());
    if (h.status == proxy::Header::Malformed) {
        Error e(ErrorCode::Handshake,
                name(p) + ": a trusted balancer's connection without a valid PROXY header (" + h.error + ")");
        drop(k, Outcome::Bad, &e);
        return false;
    }
    // All of it is header so far, or the header ends inside it: take that much.
    const std::size_t take =
        h.status == proxy::Header::Complete ? h.size - before : static_cast<std::size_t>(n);
    [[maybe_unused]] ssize_t r = ::recv(p.fd, buf, take, MSG_DONTWAIT);
    if (h.status != proxy::Header::Complete) return false;
    x.header.clear();
    x.header.shrink_to_fit();
    x.done = true;
    x.player = h.source;
    return true;
}

void Gate::close() {
    const Error stopping(ErrorCode::Stopped, "the server is stopping");
    for (auto& [fd, peer] : ready_) {
        ::close(fd);
        Error e(ErrorCode::Stopped, peer + ": " + stopping.what());
        if (report_) report_(Outcome::Stopped, peer, &e);
    }
    ready_.clear();
    publish();
    while (!pending_.empty()) {
        Pending p = pending_.back();
        std::string peer = name(p);
        pending_.pop_back();
        proxied_.erase(p.fd);
        ::close(p.fd);
        if (report_) {
            Error e(ErrorCode::Stopped, peer + ": " + stopping.what());
            report_(Outcome::Stopped, peer, &e);
        }
    }
}

// Makes room, unless the one to go has just greeted after all.
void Gate::evict(std::size_t k) {
    const int fd = pending_[k].fd;
    take(k);
    if (k < pending_.size() && pending_[k].fd == fd) drop(k, Outcome::Evicted, nullptr);
}

void Gate::acceptAll() {
    // As many as are queued, so that a flood empties the backlog quickly;
    // bounded so that the pending ones are read in between.
    for (int round = 0; round < 256; round++) {
        sockaddr_storage a{};
        socklen_t len = sizeof(a);
        int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            // Out of descriptors or memory for a moment: the connection
            // stays queued and the listener readable, so leave it out of
            // the poll for a little rather than spin.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                resumeAccept_ = Clock::now() + std::chrono::milliseconds(50);
            return;  // EAGAIN: all taken
        }
        accepted_++;
        Pending p{};
        p.fd = fd;
        p.deadline = Clock::now() + limits_.deadline;
        if (a.ss_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
            std::memcpy(p.addr, &in6->sin6_addr, 16);
            p.addrLen = 16;
            p.port = ntohs(in6->sin6_port);
        } else {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
            std::memcpy(p.addr, &in->sin_addr, 4);
            p.addrLen = 4;
            p.port = ntohs(in->sin_port);
        }
        p.proxied = trusted(p);
        // Room first: the oldest of the same address, else the oldest of all.
        std::size_t same = 0, oldest = pending_.size();
        for (std::size_t i = 0; i < pending_.size(); i++) {
            const Pending& q = pending_[i];
            if (q.addrLen == p.addrLen && std::memcmp(q.addr, p.addr, p.addrLen) == 0) {
                if (same++ == 0) oldest = i;
            }
        }
        // A client's greeting has often arrived by the time it is accepted:
        // read it at once, before anything can push it out.
        pending_.push_back(p);
        take(pending_.size() - 1);
        if (pending_.empty() || pending_.back().fd != fd) continue;  // greeted, or gone already
        if (same >= limits_.perAddress && oldest < pending_.size() && !p.proxied)
            evict(oldest);
        else if (pending_.size() > limits_.pending)
            evict(0);
    }
}

void Gate::take(std::size_t k) {
    const char* const kGreeting = protocol::GREETING;
    if (pending_[k].proxied && !readHeader(k)) return;
    Pending& p = pending_[k];
    std::uint8_t buf[protocol::HANDSHAKE_LEN];
    ssize_t n = ::recv(p.fd, buf, protocol::HANDSHAKE_LEN - p.got, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        if (p.got == 0) {
            drop(k, Outcome::HealthCheck, nullptr);
        } else {
            Error e(ErrorCode::Closed, name(p) + ": the client closed the connection during the greeting");
            drop(k, Outcome::Bad, &e);
        }
        return;
    }
    if (std::memcmp(buf, kGreeting + p.got, static_cast<std::size_t>(n)) != 0) {
        std::string hex;
        for (std::size_t i = 0; i < p.got + static_cast<std::size_t>(n); i++) {
            char h[4];
            std::snprintf(
                h, sizeof(h), "%02x",
                static_cast<unsigned>(i < p.got ? static_cast<std::uint8_t>(kGreeting[i]) : buf[i - p.got]));
            hex += (i > 0 ? " " : "") + std::string(h);
        }
        // A PROXY header from anyone but a trusted balancer would let a
        // client name itself: refused, and said so.
        const bool header = !p.proxied && p.got == 0 && (buf[0] == 'P' || buf[0] == 0x0D);
        Error e(ErrorCode::Handshake,
                name(p) + ": sent " + hex +
                    (header ? ", the start of a PROXY header, from an address that is not a trusted balancer"
                            : std::string(" where the greeting ") + protocol::GREETING + " was due"));
        drop(k, Outcome::Bad, &e);
        return;
    }
    p.got = static_cast<std::uint8_t>(p.got + n);
    if (p.got == protocol::HANDSHAKE_LEN) {
        ready_.push_back({p.fd, name(p)});
        proxied_.erase(p.fd);
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(k));
    }
}

Gate::Event Gate::next(Clock::time_point deadline, int* fd, std::string* peer) {
    for (;;) {
        publish();
        if (!ready_.empty()) {
            *fd = ready_.front().first;
            *peer = std::move(ready_.front().second);
            ready_.pop_front();
            publish();
            return Event::Greeted;
        }
        // Deadlines first; the nearest one bounds the wait.
        auto now = Clock::now();
        auto wakeAt = deadline;
        for (std::size_t i = 0; i < pending_.size();) {
            if (pending_[i].deadline <= now) {
                Error e(ErrorCode::Timeout, name(pending_[i]) + ": the greeting " + protocol::GREETING +
                                                " did not come within " +
                                                std::to_string(limits_.deadline.count()) + " ms");
                drop(i, Outcome::Slow, &e);
                continue;
            }
            wakeAt = std::min(wakeAt, pending_[i].deadline);
            i++;
        }
        if (deadline <= now) return Event::TimedOut;

        polls_.clear();
        polls_.push_back({waker_, POLLIN, 0});
        polls_.push_back({done_, POLLIN, 0});
        const bool listening = accepting_ && resumeAccept_ <= now;
        if (accepting_ && !listening) wakeAt = std::min(wakeAt, resumeAccept_);
        polls_.push_back({listening ? listener_ : -1, POLLIN, 0});
        for (const Pending& p : pending_) polls_.push_back({p.fd, POLLIN, 0});
        timespec ts{};
        const timespec* timeout = nullptr;
        if (wakeAt != Clock::time_point::max()) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::max(wakeAt - now, Clock::duration::zero()))
                          .count();
            ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            timeout = &ts;
        }
        int r = ppoll(polls_.data(), polls_.size(), timeout, nullptr);
        if (r < 0) {
            if (errno == EINTR) continue;
            fail(ErrorCode::Io, "poll", errno);
        }
        if (polls_[0].revents != 0) return Event::Woken;
        if (r == 0) continue;

        // Reads before accepts, from the back: the indices of polls_ match
        // pending_ now, and an erase leaves the lower ones in place.
        for (std::size_t k = pending_.size(); k-- > 0;)
            if (polls_[3 + k].revents != 0) take(k);
        if (!ready_.empty()) continue;  // handed out at the top
        if (polls_[2].revents != 0) acceptAll();
        if (polls_[1].revents != 0) {
            drain(done_);
            return Event::Done;
        }
    }
}

bool sendNow(int fd, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

void prepare(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // Small packets leave at flush time, not after Nagle's delay. Fails,
    // harmlessly, on a socket pair.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

void sendAll(int fd, const std::uint8_t* data, std::size_t n, std::chrono::milliseconds stall,
             Clock::time_point until) {
    while (n > 0) {
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            data += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) fail(classify(errno), "send", errno);
        // The deadline restarts with each byte taken: a slow reader is fine, a
        // stopped one is not.
        const auto stalled = after(stall);
        short ev = waitFor(fd, POLLOUT, std::min(stalled, until));
        if (ev == 0 && Clock::now() < stalled)
            throw Error(ErrorCode::Timeout, "the client had not read what was sent in time (" +
                                                std::to_string(n) + " bytes still to send)");
        if (ev == 0)
            throw Error(ErrorCode::Timeout, "the client read nothing for " + std::to_string(stall.count()) +
                                                " ms (" + std::to_string(n) + " bytes still to send)");
        if ((ev & (POLLERR | POLLHUP)) != 0 && (ev & POLLOUT) == 0)
            throw Error(ErrorCode::Closed, "the connection was closed");
    }
}

std::size_t recvSome(int fd, std::uint8_t* buf, std::size_t cap, Clock::time_point deadline) {
    for (;;) {
        std::size_t n = recvNow(fd, buf, cap);
        if (n > 0) return n;
        if (waitFor(fd, POLLIN, deadline) == 0) throw Error(ErrorCode::Timeout, "no reply in time");
    }
}

std::size_t recvNow(int fd, std::uint8_t* buf, std::size_t cap) {
    for (;;) {
        ssize_t r = ::recv(fd, buf, cap, MSG_DONTWAIT);
        if (r > 0) return static_cast<std::size_t>(r);
        if (r == 0) throw Error(ErrorCode::Closed, "the client closed the connection");
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        fail(classify(errno), "recv", errno);
    }
}

bool sleepUnlessReadable(int fd, Clock::time_point deadline) { return waitFor(fd, POLLIN, deadline) != 0; }

// No events asked: poll still reports a hang-up and an error.
bool sleepUnlessBroken(int fd, Clock::time_point deadline) { return waitFor(fd, 0, deadline) != 0; }

std::string hostOf(const std::string& peer) {
    std::string host = peer;
    if (!host.empty() && host.front() == '[') {
        const auto end = host.find(']');
        if (end != std::string::npos) host = host.substr(1, end - 1);
    } else if (const auto colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
        host.resize(colon);  // one colon: IPv4 and its port
    }
    // In the one spelling inet_ntop gives, whoever wrote it (a PROXY header).
    char text[INET6_ADDRSTRLEN];
    in6_addr a6{};
    in_addr a4{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
        const bool mapped = IN6_IS_ADDR_V4MAPPED(&a6);
        if (inet_ntop(mapped ? AF_INET : AF_INET6, mapped ? &a6.s6_addr[12] : a6.s6_addr, text, sizeof(text)))
            return text;
    } else if (inet_pton(AF_INET, host.c_str(), &a4) == 1 && inet_ntop(AF_INET, &a4, text, sizeof(text))) {
        return text;
    }
    return host;
}

void shutdownBoth(int fd) { ::shutdown(fd, SHUT_RDWR); }

void closeFd(int fd) {
    if (fd < 0) return;
    fiber::forget(fd);
    ::close(fd);
}

}  // namespace vellitor::net
