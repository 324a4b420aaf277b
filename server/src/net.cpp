/*
 * Opens the listening socket, screens new connections and does the socket I/O of those that got
 * through. Gate runs on an io_context: it accepts connections, keeps each in pending_ under a
 * rising serial, and takes it through an optional PROXY header, optional TLS and the greeting
 * before handing descriptor and TLS state to greeted_. Its handlers look connections up by serial,
 * because any step may have removed them. The free functions after Gate serve one socket, with or
 * without TLS: they try the call first and wait through reactor::wait() only when it would block.
 */
#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <boost/asio/post.hpp>

#include "proxy_header.h"
#include "reactor.h"
#include "vellitor/server.h"

namespace vellitor::net {
namespace {

// The error number is an argument because building the message, or a cleanup call before it, could
// change errno.
[[noreturn]] void fail(ErrorCode code, const std::string& what, int err) {
    throw Error(code, what + ": " + std::strerror(err));
}

// The peer is gone for these; anything else is a fault of its own.
ErrorCode classify(int err) {
    return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ESHUTDOWN ? ErrorCode::Closed
                                                                                    : ErrorCode::Io;
}

// Waits for events on fd until the deadline; 0 when it passed.
short waitFor(int fd, short events, Clock::time_point deadline) {
    return static_cast<short>(reactor::wait(fd, events, deadline));
}

// More than a year counts as no limit.
Clock::time_point after(std::chrono::milliseconds d) {
    // milliseconds::max() means no limit; keep the sum from overflowing.
    if (d > std::chrono::hours(24 * 365)) return Clock::time_point::max();
    return Clock::now() + d;
}

}  // namespace

// Tries the resolved addresses in order and returns the first that both binds and listens; the
// caller owns the descriptor. With an empty host the lookup gets a null name, which together with
// AI_PASSIVE yields the wildcard addresses.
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
        // Has to come before bind: it lets a restarted server take the port while old connections
        // still linger in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, backlog) == 0) {
            freeaddrinfo(found);
            return fd;
        }
        // Saved before close() can overwrite it. If no address works, the failure of the last one
        // tried is what gets reported.
        err = errno;
        ::close(fd);
    }
    freeaddrinfo(found);
    fail(ErrorCode::Listen, "cannot listen on " + host + ":" + service, err);
}

// Asks the kernel, so it also gives the real number after listening on port 0. Returns 0 when the
// socket has no name to give.
std::uint16_t localPort(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// ---------------------------------------------------------------- Gate

std::shared_ptr<Gate> Gate::make(boost::asio::io_context& loop, int listener, Limits limits, Report report,
                                 Greeted greeted) {
    return std::shared_ptr<Gate>(new Gate(loop, listener, std::move(limits), std::move(report), std::move(greeted)));
}

Gate::Gate(boost::asio::io_context& loop, int listener, Limits limits, Report report, Greeted greeted)
    : loop_(loop),
      listenerFd_(listener),
      listener_(loop, listener),
      limits_(std::move(limits)),
      report_(std::move(report)),
      greeted_(std::move(greeted)),
      deadlineTimer_(loop),
      resumeTimer_(loop) {}

// Handlers hold a shared_ptr to the Gate, so this runs only once none is left. release() detaches
// a descriptor from asio without closing it: the pending sockets are then closed once, here, and
// the listener stays open.
Gate::~Gate() {
    for (auto& [serial, p] : pending_) {
        if (p.watch) p.watch->release();
        ::close(p.fd);
    }
    listener_.release();
}

// The order matters: close() runs while report_ is still set, so that each pending connection is
// reported as stopped. Only then does shut_ turn the remaining handlers into no-ops, and the
// callbacks go last, releasing whatever they hold. A second call does nothing.
void Gate::shutdown() {
    if (shut_) return;
    close();
    stopAccepting();
    shut_ = true;
    deadlineTimer_.cancel();
    resumeTimer_.cancel();
    report_ = nullptr;
    greeted_ = nullptr;
}

void Gate::listen(bool on) {
    const bool was = listening_;
    listening_ = on;
    // What queued meanwhile made its edge already: look now.
    if (on && !was)
        boost::asio::post(loop_, [self = shared_from_this()] {
            if (!self->shut_) self->acceptSome();
        });
}

// Pending connections carry on; only new ones are refused. acceptAll() tests accepting_ before
// each accept, so a call from one of the callbacks ends the running round. The cancelled wait
// still runs its handler, with an error, and that clears watchingListener_.
void Gate::stopAccepting() {
    accepting_ = false;
    listening_ = false;
    if (watchingListener_) listener_.cancel();
}

// Keeps at most one wait on the listener outstanding, whoever calls; without watchingListener_,
// each pass through acceptSome() could add another handler.
void Gate::watchListener() {
    if (!listening_ || !accepting_ || resting_ || watchingListener_ || shut_) return;
    watchingListener_ = true;
    listener_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                         [self = shared_from_this()](const boost::system::error_code& ec) {
                             self->watchingListener_ = false;
                             if (ec || self->shut_) return;
                             self->acceptSome();
                         });
}

// Accepts a round, then watches for more. The listener is watched for the
// edge of new arrivals: what a full round left queued is taken in a handler
// of its own, after the loop's other work, not left for the next arrival.
void Gate::acceptSome() {
    if (!listening_ || !accepting_ || resting_ || shut_) return;
    const bool more = acceptAll();
    // The round may have added the first pending connection or removed the oldest, and either one
    // moves the next deadline.
    armDeadline();
    if (more && listening_ && accepting_ && !resting_) {
        boost::asio::post(loop_, [self = shared_from_this()] {
            if (!self->shut_) self->acceptSome();
        });
        return;
    }
    watchListener();
}

// Prefers the player's address from the PROXY header to the socket's own, which is the balancer's.
// IPv6 is put in brackets so that the port's colon can be told from the address's; hostOf() undoes
// this form.
std::string Gate::name(const Pending& p) const {
    if (p.proxied && !p.player.empty()) return p.player;
    char host[INET6_ADDRSTRLEN] = "?";
    inet_ntop(p.addrLen == 4 ? AF_INET : AF_INET6, p.addr, host, sizeof(host));
    return p.addrLen == 4 ? std::string(host) + ":" + std::to_string(p.port)
                          : "[" + std::string(host) + "]:" + std::to_string(p.port);
}

// After this call the iterator and every reference into its entry are dead, so callers return at
// once or look the serial up again. The name is built first because it reads the entry, and the
// report comes last, when pending_ and the published count no longer include the connection.
void Gate::drop(Map::iterator it, Outcome why, const Error* error) {
    Pending& p = it->second;
    const std::string peer = why == Outcome::HealthCheck || why == Outcome::Evicted ? std::string() : name(p);
    // Before the close, so that asio has let go of the number by the time the kernel can give it
    // to another socket, and does not close it a second time.
    if (p.watch) p.watch->release();  // its wait ends as cancelled
    ::close(p.fd);
    pending_.erase(it);
    publish();
    if (report_) report_(why, peer, error);
}

bool Gate::trusted(const Pending& p) const {
    // Lengths are compared first, so a 4-byte entry cannot match the first bytes of a 16-byte
    // address.
    for (const auto& t : limits_.trusted)
        if (t.size() == p.addrLen && std::memcmp(t.data(), p.addr, p.addrLen) == 0) return true;
    return false;
}

// Reads the PROXY header of a balancer's connection, and not a byte of the
// greeting behind it: what is there is peeked, and only the header's own
// bytes are taken.
bool Gate::readHeader(Map::iterator it) {
    Pending& p = it->second;
    if (p.headerDone) return true;
    std::uint8_t buf[proxy::kMaxHeader];
    // Bytes taken on earlier calls count against the limit too, so the header cannot grow past
    // kMaxHeader however it is split.
    const std::size_t room = proxy::kMaxHeader - p.header.size();
    ssize_t n = ::recv(p.fd, buf, room, MSG_DONTWAIT | MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    if (n <= 0) {
        if (p.header.empty()) {
            drop(it, Outcome::HealthCheck, nullptr);  // the balancer's own TCP check
        } else {
            Error e(ErrorCode::Closed, name(p) + ": the balancer closed the connection inside its PROXY header");
            drop(it, Outcome::Bad, &e);
        }
        return false;
    }
    // For example, 20 header bytes were taken earlier and 50 more are peeked now. If the parser
    // finds the header complete at 45 bytes, 45 - 20 = 25 are taken below, and the other 25 stay
    // in the socket for TLS or the greeting.
    const std::size_t before = p.header.size();
    p.header.insert(p.header.end(), buf, buf + n);
    proxy::Header h = proxy::parse(p.header.data(), p.header.size());
    if (h.status == proxy::Header::Malformed) {
        Error e(ErrorCode::Handshake,
                name(p) + ": a trusted balancer's connection without a valid PROXY header (" + h.error + ")");
        drop(it, Outcome::Bad, &e);
        return false;
    }
    // All of it is header so far, or the header ends inside it: take that much.
    const std::size_t take = h.status == proxy::Header::Complete ? h.size - before : static_cast<std::size_t>(n);
    [[maybe_unused]] ssize_t r = ::recv(p.fd, buf, take, MSG_DONTWAIT);
    // False covers both "more bytes needed" and "dropped"; either way take() must not touch the
    // entry again.
    if (h.status != proxy::Header::Complete) return false;
    p.header.clear();
    p.header.shrink_to_fit();
    p.headerDone = true;
    p.player = h.source;
    return true;
}

void Gate::close() {
    const Error stopping(ErrorCode::Stopped, "the server is stopping");
    while (!pending_.empty()) {
        // Looked up afresh on each pass, since drop() erases the entry and runs the report
        // callback.
        auto it = std::prev(pending_.end());
        Error e(ErrorCode::Stopped, name(it->second) + ": " + stopping.what());
        drop(it, Outcome::Stopped, &e);
    }
    // Timer and deadlineArmed_ are reset together: a stale time left here could make armDeadline()
    // believe that its timer is already running.
    deadlineTimer_.cancel();
    deadlineArmed_ = Clock::time_point::max();
}

// Makes room, unless the one to go has just greeted after all.
void Gate::evict(std::uint64_t serial) {
    auto it = pending_.find(serial);
    if (it == pending_.end()) return;
    // One last read: the greeting may be waiting in the socket unread. That can hand over or drop
    // the connection and leave the iterator dangling, hence the second lookup by serial.
    take(it);
    it = pending_.find(serial);
    if (it != pending_.end()) drop(it, Outcome::Evicted, nullptr);
}

bool Gate::acceptAll() {
    // As many as are queued, so that a flood empties the backlog quickly;
    // bounded so that the pending ones are read in between.
    for (int round = 0; round < 256 && accepting_; round++) {
        sockaddr_storage a{};
        socklen_t len = sizeof(a);
        // Both flags are set in the accept itself, leaving no moment in which a forked child could
        // inherit the descriptor or a read could block.
        int fd = accept4(listenerFd_, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // These concern the one connection or an interrupted call, not the listener, so go on
            // to the next. They still use up a round.
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            // Out of descriptors or memory for a moment: the connection
            // stays queued and the listener readable, so leave it alone for
            // a little rather than spin.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                resting_ = true;
                resumeTimer_.expires_after(std::chrono::milliseconds(50));
                resumeTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
                    if (ec || self->shut_) return;
                    self->resting_ = false;
                    // What waited meanwhile made no new edge: look now.
                    self->acceptSome();
                });
            }
            return false;  // EAGAIN: all taken
        }
        accepted_.fetch_add(1, std::memory_order_relaxed);
        // Serials rise with each accept, so pending_.begin() is the oldest entry. Unlike a
        // descriptor number, a serial is not reused after a close, so a late handler cannot find
        // the wrong connection.
        const std::uint64_t serial = ++serial_;
        Pending p;
        p.fd = fd;
        // Set once: header, TLS handshake and greeting share this one deadline, and bytes
        // trickling in do not extend it.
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
        if (limits_.balancersOnly && !p.proxied) {
            const std::string peer = name(p);
            closeFd(fd);
            if (report_) report_(Outcome::NotFromBalancer, peer, nullptr);
            continue;
        }
        // Room first: the oldest of the same address, else the oldest of all.
        std::size_t same = 0;
        // The map runs in serial order, so the first match is the oldest.
        std::uint64_t oldestSame = 0;
        for (const auto& [s, q] : pending_) {
            if (q.addrLen == p.addrLen && std::memcmp(q.addr, p.addr, p.addrLen) == 0) {
                if (same++ == 0) oldestSame = s;
            }
        }
        // Copied out because p is moved from just below.
        const bool proxied = p.proxied;
        // A client's greeting has often arrived by the time it is accepted:
        // read it at once, before anything can push it out.
        auto it = pending_.emplace(serial, std::move(p)).first;
        publish();
        take(it);
        if (pending_.find(serial) == pending_.end()) continue;  // greeted, or gone already
        // The count was made before the newcomer went in: with perAddress at 4, a fifth connection
        // sees same == 4 and pushes out the oldest of the four. Balancers are exempt, since many
        // players share their address. With perAddress at 0, the test same > 0 makes sure that
        // oldestSame names a real entry.
        if (same >= limits_.perAddress && same > 0 && !proxied)
            evict(oldestSame);
        else if (pending_.size() > limits_.pending)
            evict(pending_.begin()->first);
        // With a limit of 0 the newcomer itself is the one evicted, so look again before watching
        // it.
        if (pending_.find(serial) != pending_.end()) watch(serial);
    }
    // True after a full round means that more may be queued, and acceptSome() posts another. False
    // means the queue is empty, the listener rests or accepting has stopped.
    return accepting_;
}

// Each call waits for one event, and the handler renews the wait after reading. It carries the
// serial rather than a pointer, because the entry may be gone by then; watch() returns quietly in
// that case. The descriptor object is made only for connections that did not finish on the read at
// accept.
void Gate::watch(std::uint64_t serial) {
    auto it = pending_.find(serial);
    if (it == pending_.end()) return;
    Pending& p = it->second;
    if (!p.watch) p.watch = std::make_unique<boost::asio::posix::stream_descriptor>(loop_, p.fd);
    p.watch->async_wait(p.wantWrite ? boost::asio::posix::descriptor_base::wait_write
                                    : boost::asio::posix::descriptor_base::wait_read,
                        [self = shared_from_this(), serial](const boost::system::error_code& ec) {
                            if (ec || self->shut_) return;
                            auto at = self->pending_.find(serial);
                            if (at == self->pending_.end()) return;
                            self->take(at);
                            self->watch(serial);
                            self->armDeadline();
                        });
}

// With TLS configured: whether the connection speaks it (its first byte
// starts a handshake record), and then the handshake, step by step as bytes
// come. The greeting follows inside TLS.
bool Gate::readTls(Map::iterator it) {
    // True lets take() go on to the greeting. False means wait for more, or that drop() has
    // already erased the entry.
    Pending& p = it->second;
    if (!limits_.tls || p.tlsDone) return true;
    if (!p.tlsChecked) {
        std::uint8_t first = 0;
        // Only peeked: the byte still belongs to the TLS handshake, or to the greeting on a
        // plaintext connection.
        ssize_t n = ::recv(p.fd, &first, 1, MSG_DONTWAIT | MSG_PEEK);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
        if (n <= 0) return true;  // gone: the greeting's read tells how
        // Once the handshake has consumed bytes, the next one in the socket need not start a
        // record, so this look happens only once.
        p.tlsChecked = true;
        if (first != tls::kHandshakeRecord) {
            if (!limits_.tlsOnly) {
                p.tlsDone = true;  // plaintext, alongside TLS
                return true;
            }
            Error e(ErrorCode::Handshake, name(p) + ": spoke plaintext to a server that takes TLS only");
            drop(it, Outcome::Bad, &e);
            return false;
        }
        try {
            p.ssl = limits_.tls->accept(p.fd);
        } catch (const Error& e) {
            Error named(e.code(), name(p) + ": " + e.what());
            drop(it, Outcome::Bad, &named);
            return false;
        }
    }
    // The direction to wait for follows from the latest handshake step: TLS may need to write
    // before it can read on.
    p.wantWrite = false;
    switch (tls::handshake(p.ssl.get())) {
    case tls::Step::Done: p.tlsDone = true; return true;
    case tls::Step::WantRead: return false;
    case tls::Step::WantWrite: p.wantWrite = true; return false;
    case tls::Step::Closed: {
        Error e(ErrorCode::Closed, name(p) + ": the client closed the connection during the TLS handshake");
        drop(it, Outcome::Bad, &e);
        return false;
    }
    case tls::Step::Failed: {
        Error e(ErrorCode::Handshake, name(p) + ": TLS handshake failed: " + tls::lastError("no reason given"));
        drop(it, Outcome::Bad, &e);
        return false;
    }
    }
    return false;
}

// Takes a connection as far as its bytes allow, and is called again at each wake-up and before an
// eviction. Finished stages are skipped by their flags. It may erase the entry, by a drop or by
// handing it over, so callers must look the serial up again afterwards.
void Gate::take(Map::iterator it) {
    const char* const kGreeting = protocol::GREETING;
    if (it->second.proxied && !readHeader(it)) return;
    if (!readTls(it)) return;
    Pending& p = it->second;
    // No more is read than the greeting still lacks, so whatever the client sends behind it stays
    // in the socket or the TLS layer for the next owner.
    std::uint8_t buf[protocol::HANDSHAKE_LEN];
    ssize_t n;
    if (p.ssl) {
        std::size_t got = 0;
        switch (tls::read(p.ssl.get(), buf, protocol::HANDSHAKE_LEN - p.got, &got)) {
        case tls::Step::Done: n = static_cast<ssize_t>(got); break;
        case tls::Step::WantRead: return;
        case tls::Step::WantWrite: p.wantWrite = true; return;
        case tls::Step::Closed: n = 0; break;
        case tls::Step::Failed:
        default: {
            Error e(ErrorCode::Handshake, name(p) + ": TLS failed in the greeting: " + tls::lastError("no reason given"));
            drop(it, Outcome::Bad, &e);
            return;
        }
        }
    } else {
        n = ::recv(p.fd, buf, protocol::HANDSHAKE_LEN - p.got, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    }
    if (n <= 0) {
        // Connecting and leaving without a byte is what a port check does, so it is reported
        // without a name or an error.
        if (p.got == 0) {
            drop(it, Outcome::HealthCheck, nullptr);
        } else {
            Error e(ErrorCode::Closed, name(p) + ": the client closed the connection during the greeting");
            drop(it, Outcome::Bad, &e);
        }
        return;
    }
    // Compares just the new piece, so a wrong byte is refused at once, without waiting for the
    // full length. With 4 bytes already matched, 3 new ones are held against positions 4 to 6.
    if (std::memcmp(buf, kGreeting + p.got, static_cast<std::size_t>(n)) != 0) {
        std::string hex;
        // Earlier bytes were not stored, but they matched, so the greeting itself supplies them
        // for the message.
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
        drop(it, Outcome::Bad, &e);
        return;
    }
    p.got = static_cast<std::uint8_t>(p.got + n);
    if (p.got == protocol::HANDSHAKE_LEN) {
        // Everything the next owner needs is moved out before the erase destroys the entry. The
        // descriptor is released but not closed: it now belongs to greeted_.
        const int fd = p.fd;
        std::string peer = name(p);
        tls::Ssl ssl = std::move(p.ssl);
        if (p.watch) p.watch->release();
        pending_.erase(it);
        publish();
        if (greeted_)
            greeted_(fd, std::move(ssl), std::move(peer));
        else
            ::close(fd);
    }
}

// Closes those whose deadline has passed.
void Gate::expire() {
    const auto now = Clock::now();
    // Serial order is the order of their deadlines.
    while (!pending_.empty() && pending_.begin()->second.deadline <= now) {
        auto it = pending_.begin();
        Error e(ErrorCode::Timeout, name(it->second) + ": the greeting " + protocol::GREETING +
                                        " did not come within " + std::to_string(limits_.deadline.count()) +
                                        " ms");
        drop(it, Outcome::Slow, &e);
    }
}

// The timer follows the oldest pending connection's deadline.
void Gate::armDeadline() {
    if (shut_) return;
    const auto at = pending_.empty() ? Clock::time_point::max() : pending_.begin()->second.deadline;
    // Most useful on a busy gate: while the oldest entry stays the same, the timer is left alone.
    if (at == deadlineArmed_) return;
    deadlineArmed_ = at;
    if (at == Clock::time_point::max()) {
        deadlineTimer_.cancel();
        return;
    }
    deadlineTimer_.expires_at(at);
    deadlineTimer_.async_wait([self = shared_from_this(), at](const boost::system::error_code& ec) {
        // Re-arming cannot call back a handler that is already queued without an error; comparing
        // its own time with the armed one makes it step aside.
        if (ec || self->shut_ || self->deadlineArmed_ != at) return;
        // Marks the timer as spent, so that the call after expire() arms it again for whichever
        // connection is now the oldest.
        self->deadlineArmed_ = Clock::time_point::max();
        self->expire();
        self->armDeadline();
    });
}

// Does not wait: a full socket buffer gives false like an error does. Part of the data may have
// gone out by then, and the caller is not told how much. MSG_NOSIGNAL turns a vanished peer into
// an error instead of SIGPIPE.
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

namespace {
[[noreturn]] void tlsFailed(tls::Step step) {
    if (step == tls::Step::Closed) throw Error(ErrorCode::Closed, "the client closed the connection");
    throw Error(ErrorCode::Io, "TLS: " + tls::lastError("the connection failed"));
}
}  // namespace

// Two limits apply: stall runs anew after progress, until is fixed. With a stall of 5 s and until
// 2 s away, the wait ends after 2 s, before the stall time, and the first timeout message is
// thrown; otherwise the second is.
void sendAll(int fd, const std::uint8_t* data, std::size_t n, std::chrono::milliseconds stall,
             Clock::time_point until, SSL* ssl) {
    while (n > 0) {
        short want = POLLOUT;
        if (ssl) {
            std::size_t put = 0;
            // When the step has to wait, data and n stay unchanged, so the retry passes the same
            // bytes, as OpenSSL expects of a repeated write.
            const tls::Step step = tls::write(ssl, data, n, &put);
            if (step == tls::Step::Done) {
                data += put;
                n -= put;
                continue;
            }
            if (step != tls::Step::WantRead && step != tls::Step::WantWrite) tlsFailed(step);
            // TLS may have to read from the peer before it can send; waiting for POLLOUT would
            // then return at once, again and again.
            if (step == tls::Step::WantRead) want = POLLIN;
        } else {
            ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) {
                data += w;
                n -= static_cast<std::size_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) fail(classify(errno), "send", errno);
        }
        // The deadline restarts with each byte taken: a slow reader is fine, a
        // stopped one is not.
        const auto stalled = after(stall);
        short ev = waitFor(fd, want, std::min(stalled, until));
        if (ev == 0 && Clock::now() < stalled)
            throw Error(ErrorCode::Timeout, "the client had not read what was sent in time (" +
                                                std::to_string(n) + " bytes still to send)");
        if (ev == 0)
            throw Error(ErrorCode::Timeout, "the client read nothing for " + std::to_string(stall.count()) +
                                                " ms (" + std::to_string(n) + " bytes still to send)");
        // If the wanted event came along with the hang-up, the next attempt runs and reports the
        // precise error.
        if ((ev & (POLLERR | POLLHUP)) != 0 && (ev & want) == 0)
            throw Error(ErrorCode::Closed, "the connection was closed");
    }
}

std::size_t recvSome(int fd, std::uint8_t* buf, std::size_t cap, Clock::time_point deadline, SSL* ssl) {
    for (;;) {
        // Read before waiting: TLS may hold decrypted bytes that poll cannot see, and data already
        // there is returned even past the deadline. After a hang-up wakes the wait, this call is
        // what throws.
        std::size_t n = recvNow(fd, buf, cap, ssl);
        if (n > 0) return n;
        if (waitFor(fd, POLLIN, deadline) == 0) throw Error(ErrorCode::Timeout, "no reply in time");
    }
}

// Zero means nothing yet; a closed connection throws instead. The buffer must have room, because a
// plain recv of zero bytes also returns 0 and would be taken for a close.
std::size_t recvNow(int fd, std::uint8_t* buf, std::size_t cap, SSL* ssl) {
    if (ssl) {
        std::size_t got = 0;
        const tls::Step step = tls::read(ssl, buf, cap, &got);
        if (step == tls::Step::Done) return got;
        if (step == tls::Step::WantRead || step == tls::Step::WantWrite) return 0;
        tlsFailed(step);
    }
    for (;;) {
        ssize_t r = ::recv(fd, buf, cap, MSG_DONTWAIT);
        if (r > 0) return static_cast<std::size_t>(r);
        if (r == 0) throw Error(ErrorCode::Closed, "the client closed the connection");
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        fail(classify(errno), "recv", errno);
    }
}

bool sleepUnlessReadable(int fd, Clock::time_point deadline, SSL* ssl) {
    // Bytes already decrypted inside TLS do not make the socket readable, so waiting here could
    // sleep on data that is at hand.
    if (ssl && SSL_pending(ssl) > 0) return true;
    return waitFor(fd, POLLIN, deadline) != 0;
}

// No events asked: poll still reports a hang-up and an error.
bool sleepUnlessBroken(int fd, Clock::time_point deadline) { return waitFor(fd, 0, deadline) != 0; }

// Strips the port from the forms name() builds, then normalizes the address. A text with several
// colons and no brackets is taken as bare IPv6 and keeps them all.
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
        // An IPv4 address mapped into IPv6 is written as plain IPv4 from its last four bytes, so
        // one host gets one spelling over either family.
        const bool mapped = IN6_IS_ADDR_V4MAPPED(&a6);
        if (inet_ntop(mapped ? AF_INET : AF_INET6, mapped ? &a6.s6_addr[12] : a6.s6_addr, text, sizeof(text)))
            return text;
    } else if (inet_pton(AF_INET, host.c_str(), &a4) == 1 && inet_ntop(AF_INET, &a4, text, sizeof(text))) {
        return text;
    }
    // Not a numeric address: returned as it stands after the cut.
    return host;
}

// The descriptor stays open, so its number cannot pass to another socket while someone still waits
// on it; that wait wakes with a hang-up.
void shutdownBoth(int fd) { ::shutdown(fd, SHUT_RDWR); }

// A negative number is ignored, so a descriptor that was not opened may be passed.
void closeFd(int fd) {
    if (fd < 0) return;
    reactor::forget(fd);
    ::close(fd);
}

}  // namespace vellitor::net
