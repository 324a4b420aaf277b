// Every socket call of the server library lives in net.cpp; the rest of the
// library calls these few functions. Sockets are non-blocking and every wait
// goes through the reactor (reactor.h) with a deadline, so no call blocks
// longer than its caller allows.
// Failures throw vellitor::Error without the peer's name; callers add it.
#pragma once

#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tls.h"
#include "vellitor/server.h"

namespace vellitor::net {

using Clock = std::chrono::steady_clock;

// A bound, listening, non-blocking TCP socket. Throws Error(Listen).
int listenTcp(const std::string& host, std::uint16_t port, int backlog);
std::uint16_t localPort(int fd);

// The way in: connections that have not greeted yet, watched on one event
// loop. Each costs a descriptor and a few dozen bytes here (its kernel
// socket aside) and no thread. The pool is bounded in total and per source
// address; when either bound is reached the oldest pending connection (of
// that address) makes room for the new one, since a real client greets
// within a round trip and an idle one is what has waited longest. A
// connection that does not greet within the deadline is closed.
//
// A Gate lives on the loop whose io_context it is given: make it anywhere,
// then call everything but pending() and accepted() from that loop's
// thread (post to it). Its handlers keep it alive; shutdown() ends them.
class Gate : public std::enable_shared_from_this<Gate> {
public:
    struct Limits {
        std::size_t pending = 2048, perAddress = 256;
        std::chrono::milliseconds deadline{2000};
        // Balancers whose connections start with a PROXY header naming the
        // player (raw addresses, 4 or 16 bytes). Their connections must
        // send one; nobody else may. The per-address bound does not apply to
        // them: every player behind a balancer comes from its address.
        std::vector<std::vector<std::uint8_t>> trusted;
        // Only the trusted balancers: any other connection is closed as it
        // is accepted (Outcome::NotFromBalancer).
        bool balancersOnly = false;
        // TLS: a connection whose first byte (after any PROXY header) starts
        // a TLS handshake is taken with this context, its handshake and
        // greeting bounded by the same deadline and pool as any greeting.
        // tlsOnly: a connection that starts otherwise is refused.
        std::shared_ptr<tls::Context> tls;
        bool tlsOnly = false;
    };
    // What happened to connections that never greeted; the peer's name and
    // the error for those that are reported rather than only counted.
    enum class Outcome {
        HealthCheck,  // closed without sending a byte: counted only
        Evicted,      // made room for a newer connection: counted only
        Bad,          // wrong bytes, or gone after part of the greeting or the PROXY header
        Slow,         // no greeting in time
        Stopped,      // closed by close()
        NotFromBalancer,  // from an address that is not a trusted balancer, with balancersOnly: counted only
    };
    using Report = std::function<void(Outcome, const std::string& peer, const Error* error)>;
    // A connection that has greeted: its fd (non-blocking, the greeting
    // consumed, nothing sent; the callee's now) and its "address:port".
    // With TLS, ssl is the connection's (its handshake done), else null.
    using Greeted = std::function<void(int fd, tls::Ssl ssl, std::string peer)>;

    // The listener stays the caller's.
    static std::shared_ptr<Gate> make(boost::asio::io_context& loop, int listener, Limits limits, Report report,
                                      Greeted greeted);
    ~Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // Takes connections from the listener while on; while off they wait in
    // the system's backlog, and those pending go on to greet or fail.
    void listen(bool on);
    // Takes no more connections, for good (the caller shuts the listener
    // down, so the system refuses them).
    void stopAccepting();
    // Closes every pending connection (reported as Stopped).
    void close();
    // close() and stopAccepting(), and no callback is called after it:
    // the handlers still queued end without a word.
    void shutdown();
    // Readable from any thread.
    std::size_t pending() const { return count_.load(std::memory_order_relaxed); }
    std::uint64_t accepted() const { return accepted_.load(std::memory_order_relaxed); }

private:
    struct Pending {
        int fd = -1;
        std::uint8_t got = 0;      // greeting bytes so far
        std::uint8_t addrLen = 0;  // bytes of addr in use
        std::uint8_t addr[16] = {};  // the source address, for the per-address bound
        std::uint16_t port = 0;
        bool proxied = false;  // from a trusted balancer: its PROXY header comes first
        Clock::time_point deadline;
        std::unique_ptr<boost::asio::posix::stream_descriptor> watch;  // while it waits for bytes
        // A balancer's connection: the header so far, then the player it names.
        std::vector<std::uint8_t> header;
        bool headerDone = false;
        std::string player;  // empty: the header named none (the balancer's own connection)
        // TLS: looked at the first byte yet; the connection's, once it starts one.
        bool tlsChecked = false, tlsDone = false;
        bool wantWrite = false;  // the handshake waits for room to send, not for bytes
        tls::Ssl ssl;
    };
    using Map = std::map<std::uint64_t, Pending>;  // by serial: oldest first

    Gate(boost::asio::io_context& loop, int listener, Limits limits, Report report, Greeted greeted);
    bool trusted(const Pending& p) const;
    bool readHeader(Map::iterator it);  // true once the header is read and the greeting is next
    bool readTls(Map::iterator it);     // true once TLS is set up (or not spoken) and the greeting is next
    void watchListener();
    void acceptSome();
    bool acceptAll();  // true when it stopped with connections left to take
    void take(Map::iterator it);  // reads what it sent; greeted or dropped, it leaves pending_
    void watch(std::uint64_t serial);  // for more bytes
    void evict(std::uint64_t serial);
    void drop(Map::iterator it, Outcome why, const Error* error);
    void expire();
    void armDeadline();
    std::string name(const Pending& p) const;
    void publish() { count_.store(pending_.size(), std::memory_order_relaxed); }

    boost::asio::io_context& loop_;
    int listenerFd_;
    boost::asio::posix::stream_descriptor listener_;  // released, never closed, by shutdown()
    Limits limits_;
    Report report_;
    Greeted greeted_;
    Map pending_;
    std::uint64_t serial_ = 0;
    boost::asio::steady_timer deadlineTimer_, resumeTimer_;
    Clock::time_point deadlineArmed_ = Clock::time_point::max();
    bool listening_ = false, watchingListener_ = false, accepting_ = true, shut_ = false;
    bool resting_ = false;  // out of descriptors: no accepts until resumeTimer_ fires
    std::atomic<std::uint64_t> accepted_{0};
    std::atomic<std::size_t> count_{0};
};

// Sends what fits into the socket now, without waiting: true when all of it did.
bool sendNow(int fd, const std::uint8_t* data, std::size_t n);

// Makes an existing connected socket ready for the session: non-blocking,
// TCP_NODELAY where the socket is TCP.
void prepare(int fd);

// The calls below take the connection's TLS, if it has any (ssl not null):
// its bytes then go through it, and what it holds decrypted counts as
// arrived. A failure inside TLS is Error(Io) with OpenSSL's reason.

// Sends all n bytes. Throws Error(Timeout) when the peer takes no byte for
// `stall` or not all of them by `until`, Error(Closed) when it has gone.
void sendAll(int fd, const std::uint8_t* data, std::size_t n, std::chrono::milliseconds stall,
             Clock::time_point until = Clock::time_point::max(), SSL* ssl = nullptr);

// The address of a peer's name ("address:port", "[address]:port"), without
// the port; an IPv4-mapped IPv6 address as the IPv4 one. The name itself
// when it is neither.
std::string hostOf(const std::string& peer);

// Receives what is there, up to cap bytes, waiting until the deadline for at
// least one. Throws Error(Timeout) at the deadline, Error(Closed) at the end
// of the stream.
std::size_t recvSome(int fd, std::uint8_t* buf, std::size_t cap, Clock::time_point deadline, SSL* ssl = nullptr);

// Receives what is there now, without waiting: 0 when nothing is. Throws
// Error(Closed) at the end of the stream.
std::size_t recvNow(int fd, std::uint8_t* buf, std::size_t cap, SSL* ssl = nullptr);

// Sleeps until the deadline unless bytes or the end of the stream arrive
// first; true when they did (the sleep was cut short).
bool sleepUnlessReadable(int fd, Clock::time_point deadline, SSL* ssl = nullptr);
// Sleeps until the deadline, or until fd is shut down or fails (not when
// bytes arrive); true in the second case.
bool sleepUnlessBroken(int fd, Clock::time_point deadline);

// Ends both directions: blocked and later calls on fd fail at once.
void shutdownBoth(int fd);
void closeFd(int fd);

}  // namespace vellitor::net
