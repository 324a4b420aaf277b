// Every socket call of the server library lives in net.cpp; the rest of the
// library calls these few functions. Sockets are non-blocking and every wait
// is a poll with a deadline, so no call blocks longer than its caller allows.
// Failures throw vellitor::Error without the peer's name; callers add it.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vellitor/server.h"

namespace vellitor::net {

using Clock = std::chrono::steady_clock;

// A bound, listening, non-blocking TCP socket. Throws Error(Listen).
int listenTcp(const std::string& host, std::uint16_t port, int backlog);
std::uint16_t localPort(int fd);

// A counter that wakes a poll from another thread (eventfd); drain() reads
// it back to zero.
int makeWaker();
void wake(int waker);
void drain(int waker);

// Waits until a connection arrives (returns its fd, non-blocking, with
// TCP_NODELAY, and its "address:port" in *peer), the waker fires (-1) or
// the deadline passes (-2).
constexpr int kWoken = -1, kTimedOut = -2;
int acceptClient(int listener, int waker, Clock::time_point deadline, std::string* peer);

// The way in: connections that have not greeted yet, all in the thread that
// calls next(), watched by one poll. Each costs a descriptor and a few dozen
// bytes here (its kernel socket aside) and no thread. The pool is bounded in
// total and per source address; when either bound is reached the oldest
// pending connection (of that address) makes room for the new one, since a
// real client greets within a round trip and an idle one is what has waited
// longest. A connection that does not greet within the deadline is closed.
class Gate {
public:
    struct Limits {
        std::size_t pending = 2048, perAddress = 256;
        std::chrono::milliseconds deadline{2000};
        // Balancers whose connections start with a PROXY header naming the
        // player (raw addresses, 4 or 16 bytes). Their connections must
        // send one; nobody else may. The per-address bound does not apply to
        // them: every player behind a balancer comes from its address.
        std::vector<std::vector<std::uint8_t>> trusted;
    };
    // What happened to connections that never greeted; the peer's name and
    // the error for those that are reported rather than only counted.
    enum class Outcome {
        HealthCheck,  // closed without sending a byte: counted only
        Evicted,      // made room for a newer connection: counted only
        Bad,          // wrong bytes, or gone after part of the greeting or the PROXY header
        Slow,         // no greeting in time
        Stopped,      // closed by close()
    };
    using Report = std::function<void(Outcome, const std::string& peer, const Error* error)>;

    // Polls listener, waker (stop: never drained) and done (drained; a
    // player's thread ended). Descriptors stay the caller's.
    Gate(int listener, int waker, int done, Limits limits, Report report);
    ~Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    enum class Event { Greeted, Woken, Done, TimedOut };
    // Accepts and reads until a connection has greeted (its fd, non-blocking,
    // and its "address:port"; the greeting consumed, nothing sent), the waker
    // or done fires, or the deadline passes.
    Event next(Clock::time_point deadline, int* fd, std::string* peer);
    // Closes every pending connection (reported as Stopped).
    void close();
    // Takes no more connections: the listener leaves the poll for good (the
    // caller shuts it down, so the kernel refuses them).
    void stopAccepting() { accepting_ = false; }
    // Readable from any thread.
    std::size_t pending() const { return count_; }
    std::uint64_t accepted() const { return accepted_; }

private:
    struct Pending {
        int fd;
        std::uint8_t got;       // greeting bytes so far
        std::uint8_t addrLen;   // bytes of addr in use
        std::uint8_t addr[16];  // the source address, for the per-address bound
        std::uint16_t port;
        bool proxied;  // from a trusted balancer: its PROXY header comes first (in proxied_)
        Clock::time_point deadline;
    };
    // A balancer's connection: the header so far, then the player it names.
    struct Proxied {
        std::vector<std::uint8_t> header;
        bool done = false;
        std::string player;  // empty: the header named none (the balancer's own connection)
    };
    bool trusted(const Pending& p) const;
    bool readHeader(std::size_t k);  // true once the header is read and the greeting is next
    void acceptAll();
    void take(std::size_t k);  // reads what pending_[k] sent; greeted or dropped, it leaves pending_
    void evict(std::size_t k);
    void drop(std::size_t i, Outcome why, const Error* error);
    std::string name(const Pending& p) const;

    int listener_, waker_, done_;
    Limits limits_;
    Report report_;
    std::vector<Pending> pending_;              // oldest first
    std::unordered_map<int, Proxied> proxied_;  // by descriptor, while pending
    std::vector<pollfd> polls_;
    Clock::time_point resumeAccept_{};  // no accepts before it: out of descriptors
    bool accepting_ = true;
    std::deque<std::pair<int, std::string>> ready_;  // greeted, not handed out yet
    std::atomic<std::uint64_t> accepted_{0};
    std::atomic<std::size_t> count_{0};
    void publish() { count_ = pending_.size() + ready_.size(); }
};

// Sends what fits into the socket now, without waiting: true when all of it did.
bool sendNow(int fd, const std::uint8_t* data, std::size_t n);

// Makes an existing connected socket ready for the session: non-blocking,
// TCP_NODELAY where the socket is TCP.
void prepare(int fd);

// Sends all n bytes. Throws Error(Timeout) when the peer takes no byte for
// `stall` or not all of them by `until`, Error(Closed) when it has gone.
void sendAll(int fd, const std::uint8_t* data, std::size_t n, std::chrono::milliseconds stall,
             Clock::time_point until = Clock::time_point::max());

// The address of a peer's name ("address:port", "[address]:port"), without
// the port; an IPv4-mapped IPv6 address as the IPv4 one. The name itself
// when it is neither.
std::string hostOf(const std::string& peer);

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
// Sleeps until the deadline, or until fd is shut down or fails (not when
// bytes arrive); true in the second case.
bool sleepUnlessBroken(int fd, Clock::time_point deadline);

// Ends both directions: blocked and later calls on fd fail at once.
void shutdownBoth(int fd);
void closeFd(int fd);

}  // namespace vellitor::net
