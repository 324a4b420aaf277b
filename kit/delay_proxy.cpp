/*
 * Relays TCP connections to a loopback port and holds each chunk it reads for a fixed time before
 * sending it on. One thread accepts, and each connection then has a thread of its own in relay(),
 * which owns both sockets and keeps its queues on its stack, so they need no lock. The threads
 * share stopping_ and the waker; the waker is written once and not read back, so it stays readable
 * and wakes every loop that polls it.
 */
#include "kit/delay_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <stdexcept>
#include <vector>

#include "kit/net.h"

namespace kit {
namespace {

using Clock = std::chrono::steady_clock;

void noDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Bytes read from one side, each piece due at the other side at its time.
struct Direction {
    int from, to;
    struct Piece {
        Clock::time_point due;
        std::vector<std::uint8_t> bytes;
        // A send may take part of a piece; the next one goes on from here.
        std::size_t sent = 0;
    };
    std::deque<Piece> queue;
    // Bytes in the queue, with a piece counted whole until its last byte is sent.
    std::size_t queued = 0;
    bool ended = false;     // `from` reached its end
    bool shutDown = false;  // and `to` was told so
};

}  // namespace

// The listener, port_ and the waker are all set before the thread starts, since acceptLoop uses
// them at once. A failure to listen throws while there is still no thread to join.
DelayProxy::DelayProxy(std::uint16_t targetPort, std::chrono::microseconds oneWay)
    : target_(targetPort), delay_(oneWay) {
    listener_ = kit::listenLoopback(0, 64, &port_);
    if (listener_ < 0) throw std::runtime_error("delay proxy: cannot listen");
    waker_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters: the acceptor is joined first, so no relay can be added while the list is
// walked, and the descriptors are closed once no thread can still be polling them.
DelayProxy::~DelayProxy() {
    stopping_ = true;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(waker_, &one, sizeof(one));
    acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::thread& t : relays_) t.join();
    }
    ::close(listener_);
    ::close(waker_);
}

void DelayProxy::acceptLoop() {
    while (!stopping_) {
        pollfd p[2] = {{listener_, POLLIN, 0}, {waker_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) return;
        if (p[1].revents != 0) return;
        if (p[0].revents == 0) continue;
        int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        int server = kit::connectLoopback(target_);
        if (server < 0) {
            ::close(client);
            // With the target unreachable the client just sees its connection close; the proxy
            // goes on accepting.
            continue;
        }
        noDelay(client);
        noDelay(server);
        std::lock_guard<std::mutex> lock(mutex_);
        relays_.emplace_back([this, client, server] { relay(client, server); });
    }
}

// Each turn sends what is due, works out what to wait for, waits, then reads. Either direction may
// end while the other goes on; the connection is finished when both have been shut down.
void DelayProxy::relay(int client, int server) {
    Direction dirs[2] = {{client, server, {}, 0, false, false}, {server, client, {}, 0, false, false}};
    std::vector<std::uint8_t> buf(64 * 1024);
    bool broken = false;
    while (!stopping_ && !broken) {
        auto now = Clock::now();
        // Deliver what is due.
        for (Direction& d : dirs) {
            // Arrival times do not go back and the delay is constant, so the front piece is the
            // earliest due and bytes keep their order.
            while (!d.queue.empty() && d.queue.front().due <= now) {
                auto& piece = d.queue.front();
                ssize_t w = ::send(d.to, piece.bytes.data() + piece.sent, piece.bytes.size() - piece.sent,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
                // The receiver's buffer is full: the piece stays at the front, and being due it
                // makes the poll below ask for room to write.
                if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
                if (w <= 0) {
                    broken = true;
                    break;
                }
                piece.sent += static_cast<std::size_t>(w);
                if (piece.sent < piece.bytes.size()) break;
                d.queued -= piece.bytes.size();
                d.queue.pop_front();
            }
            // The end is passed on after the last queued byte, so it cannot overtake data still
            // being delayed.
            if (d.ended && d.queue.empty() && !d.shutDown) {
                ::shutdown(d.to, SHUT_WR);
                d.shutDown = true;
            }
        }
        if (dirs[0].shutDown && dirs[1].shutDown) break;
        // Wait for bytes to read, room to write, or the next piece's time.
        pollfd p[5];
        // At most five entries: the waker, two sides to read and two to write.
        int n = 0;
        p[n++] = {waker_, POLLIN, 0};
        int readAt[2] = {-1, -1};
        auto next = Clock::time_point::max();
        for (int i = 0; i < 2; i++) {
            Direction& d = dirs[i];
            // At the limit the socket is left out of the poll. Its unread bytes then fill the
            // kernel's buffer, and TCP slows the sender down.
            if (!d.ended && d.queued < kQueueLimit) {
                readAt[i] = n;
                p[n++] = {d.from, POLLIN, 0};
            }
            if (!d.queue.empty()) {
                if (d.queue.front().due <= now) {
                    p[n++] = {d.to, POLLOUT, 0};
                } else {
                    next = std::min(next, d.queue.front().due);
                }
            }
        }
        // Without a piece to come the wait has no time limit. ppoll takes nanoseconds, so short
        // delays are not rounded to milliseconds: 1.5 ms becomes {0, 1500000}.
        timespec ts{}, *timeout = nullptr;
        if (next != Clock::time_point::max()) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count();
            if (ns < 0) ns = 0;
            ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            timeout = &ts;
        }
        if (ppoll(p, static_cast<nfds_t>(n), timeout, nullptr) < 0 && errno != EINTR) break;
        if (p[0].revents != 0) break;
        // Taken after the wait, so the delay counts from when the bytes were found, not from when
        // the wait began.
        const auto arrived = Clock::now();
        for (int i = 0; i < 2; i++) {
            if (readAt[i] < 0 || p[readAt[i]].revents == 0) continue;
            Direction& d = dirs[i];
            ssize_t r = ::recv(d.from, buf.data(), buf.size(), MSG_DONTWAIT);
            if (r > 0) {
                d.queue.push_back(
                    {arrived + delay_, std::vector<std::uint8_t>(buf.begin(), buf.begin() + r)});
                d.queued += static_cast<std::size_t>(r);
            } else if (r == 0) {
                // Stops reading this side only. What is queued still goes out, and the other
                // direction is untouched.
                d.ended = true;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                broken = true;
            }
        }
    }
    // A reset rather than an orderly close when the relay broke, as a link's
    // failure looks to both ends.
    if (broken) {
        // Linger on with a time of zero makes close() drop unsent data and send a reset.
        linger l{1, 0};
        setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        setsockopt(server, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    }
    ::close(client);
    ::close(server);
}

}  // namespace kit
