/*
 * Runs a game server on the shared event loops. The gate on loop 0 takes connections and hands
 * each one that has greeted to greeted(), which queues it for accept(), starts a game for it on a
 * fiber, or closes it. The threads in run() and accept() only sleep on one condition variable,
 * which is notified when the queue, the number of games or the stop and drain flags change. stop()
 * and drain() set their flag under the mutex and then post the gate's closing to loop 0. Teardown
 * runs the other way: the destructor waits until run() and accept() have returned, then ends the
 * gate and timers on loop 0 before it closes the listener.
 */
#include <arpa/inet.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "net.h"
#include "reactor.h"
#include "session_internal.h"
#include "metrics.h"
#include "status_port.h"
#include "throttle.h"

namespace vellitor {

namespace {
// The smallest fiber stack a game may have, in bytes: 65536 passes the constructor's check and
// 65535 is refused.
constexpr std::size_t kMinGameStack = 64 * 1024;
}  // namespace

// A server on the process's event loops (reactor.h): the way in (its gate),
// the drain's deadline and the log's counts on loop 0, each player's game on
// a fiber of the least busy loop. run() and accept() only wait for what the
// loops hand them.
struct Server::Impl {
    // Checks the options first and takes resources after, so that a refused option leaves no loop
    // held and no socket open. What throws once the listener and gate exist must undo them by
    // hand, because the destructor does not run for an object whose constructor threw.
    explicit Impl(ServerOptions o) : options(std::move(o)) {
        settings.width = options.width;
        settings.height = options.height;
        settings.handshakeTimeout = options.tuning.handshakeTimeout;
        settings.replyTimeout = options.tuning.replyTimeout;
        settings.sendTimeout = options.tuning.sendTimeout;
        settings.firstReplyTimeout = options.tuning.firstReplyTimeout;
        settings.maxFramesAhead = options.tuning.maxFramesAhead;
        settings.maxBytesAhead = options.tuning.maxBytesAhead;
        settings.lateInputUpTo = options.tuning.lateInputUpTo;
        net::Gate::Limits limits;
        // A limit of 0 or less becomes 1, since a gate that may hold no pending connection could
        // let nobody in. The cast to an unsigned type comes after that, so a negative number never
        // turns into a huge one.
        limits.pending = static_cast<std::size_t>(std::max(1, options.tuning.maxPending));
        limits.perAddress = static_cast<std::size_t>(std::max(1, options.tuning.maxPendingPerAddress));
        limits.deadline = options.tuning.handshakeTimeout;
        for (const std::string& a : options.proxyFrom) {
            std::vector<std::uint8_t> raw(16);
            if (inet_pton(AF_INET, a.c_str(), raw.data()) == 1)
                raw.resize(4);
            else if (inet_pton(AF_INET6, a.c_str(), raw.data()) != 1)
                fail("proxyFrom: \"" + a + "\" is not an IPv4 or IPv6 address");
            limits.trusted.push_back(raw);
        }
        if (options.proxyOnly && options.proxyFrom.empty())
            fail("proxyOnly without proxyFrom would refuse every connection");
        limits.balancersOnly = options.proxyOnly;
        // True when exactly one of the two is given. Past this check they are both set or both
        // empty, so the tests below need to look at the certificate alone.
        if (options.tlsCertificate.empty() != options.tlsKey.empty())
            fail("TLS needs both tlsCertificate and tlsKey");
        if (options.tlsOnly && options.tlsCertificate.empty())
            fail("tlsOnly without a certificate would refuse every connection");
        if (!options.tlsCertificate.empty()) limits.tls = tls::Context::load(options.tlsCertificate, options.tlsKey);
        limits.tlsOnly = options.tlsOnly;
        if (options.tuning.gameStack < kMinGameStack)
            fail("gameStack of " + std::to_string(options.tuning.gameStack) + " bytes; at least " +
                 std::to_string(kMinGameStack));
        if (options.maxPlayersPerAddress < 0)
            fail("maxPlayersPerAddress " + std::to_string(options.maxPlayersPerAddress) +
                 " is negative (0: no bound)");
        if (options.tuning.firstReplyTimeout.count() < 0)
            fail("firstReplyTimeout of " + std::to_string(options.tuning.firstReplyTimeout.count()) +
                 " ms is negative (0: none)");
        if (options.healthPort < -1 || options.healthPort > 65535)
            fail("healthPort " + std::to_string(options.healthPort) + " is outside -1..65535");
        // From here on there is something to give back. The loops come first because the gate and
        // the timers are built on loop 0's context.
        reactor = reactor::acquire();
        listener = net::listenTcp(options.host, options.port, SOMAXCONN);
        port = net::localPort(listener);
        auto& loop0 = reactor->context(0);
        gate = net::Gate::make(
            loop0, listener, limits,
            [this](net::Gate::Outcome o, const std::string& peer, const Error* e) { turnedBack(o, peer, e); },
            [this](int fd, tls::Ssl ssl, std::string peer) { greeted(fd, std::move(ssl), std::move(peer)); });
        // Set before the post below: flushLogEvery() takes null timers to mean a closed server and
        // would return without ever starting its round.
        timers = std::make_unique<Timers>(loop0);
        boost::asio::post(loop0, [this] { flushLogEvery(); });
        if (options.healthPort >= 0) {
            try {
                // Opened last, since its callback runs answer(), which reads the gate and the
                // counters. With healthPort at -1 this is skipped, status stays null and
                // Server::healthPort() gives 0.
                status =
                    std::make_unique<StatusPort>(options.host, static_cast<std::uint16_t>(options.healthPort),
                                                 [this](const std::string& method, const std::string& path) {
                                                     return answer(method, path);
                                                 });
            } catch (...) {
                // The gate and the log timer already run on loop 0 and their handlers hold this
                // object, so they must end there before the exception destroys the members.
                onLoop0([this] { closeOnLoop(); });
                net::closeFd(listener);
                throw;
            }
        }
    }

    [[noreturn]] static void fail(const std::string& what) { throw Error(ErrorCode::InvalidArgument, what); }

    // The order matters. The status port goes first, as its replies read the gate; then the gate
    // and timers end on loop 0; the listener is closed last, so that its number cannot be reused
    // while the gate still holds it. Must not run on loop 0's own thread, because onLoop0() would
    // wait for itself.
    ~Impl() {
        status.reset();
        onLoop0([this] { closeOnLoop(); });
        net::closeFd(listener);
    }

    // Runs f on loop 0 and waits for it.
    template <typename F>
    void onLoop0(F f) {
        // The caller sleeps until loop 0 has run f, so a call from loop 0's thread would never
        // return. f must not throw: nothing here carries an exception back to the caller.
        std::promise<void> done;
        boost::asio::post(reactor->context(0), [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

    // Loop 0's own: the gate's end and the timers, so that no handler of
    // theirs runs once the server is gone.
    void closeOnLoop() {
        gate->shutdown();
        // Destroying the timers cancels their waits, whose handlers then get an error code and do
        // nothing. Null timers also mark the server as closed for flushLogEvery(), startDrain()
        // and the handler stop() posts.
        timers.reset();
    }

    const ServerOptions options;
    // Filled in by the constructor and read by games on several loops without a lock, so it must
    // not change afterwards.
    SessionSettings settings;
    // Declared before the gate, the timers and the status port, and so destroyed after them: a
    // timer must not outlive the io_context it was made on.
    std::shared_ptr<reactor::Reactor> reactor;
    int listener = -1;
    std::uint16_t port = 0;
    const std::shared_ptr<Registry> registry = std::make_shared<Registry>();
    // Set under the mutex, so that a waiter cannot miss the change between testing its condition
    // and going to sleep, but read without it in many places. Nothing sets it back to false.
    std::atomic<bool> stopping{false};
    std::shared_ptr<net::Gate> gate;  // loop 0's

    // Both timers in one object, so that a single reset cancels them together and a single null
    // test tells whether they are there.
    struct Timers {
        explicit Timers(boost::asio::io_context& loop) : drain(loop), log(loop) {}
        boost::asio::steady_timer drain, log;
    };
    std::unique_ptr<Timers> timers;  // loop 0's

    // The drain: asked from any thread, carried out on loop 0.
    std::atomic<bool> draining{false};
    // A steady-clock instant kept as its raw count, so that drain() can lower it atomically from
    // any thread. The largest instant stands for no deadline yet.
    std::atomic<net::Clock::rep> drainDeadline{net::Clock::time_point::max().time_since_epoch().count()};

    std::unique_ptr<StatusPort> status;  // the health and metrics port, when asked for
    std::mutex metricsMutex;
    std::function<void(std::string&)> moreMetrics;

    // What run() and accept() wait for, and the games they started.
    std::mutex mutex;
    // One condition for several kinds of waiter: run() waits for games to end, accept() for a
    // queued connection, the destructor for both calls to return. That is why each change uses
    // notify_all(); notify_one() could wake the wrong one.
    std::condition_variable changed;
    bool running = false;    // run() is running
    bool accepting = false;  // accept() is waiting
    // Fibers call it without the lock. That holds because run() sets it before a game can start
    // and clears it only once active is back to 0.
    std::function<void(Session&)> game;  // run()'s, while it runs
    // A connection between its greeting and its session. The descriptor is a plain number that
    // nothing closes by itself, so whoever takes an entry out must close it or pass it on.
    struct Greeted {
        int fd;
        tls::Ssl ssl;
        std::string peer;
    };
    std::deque<Greeted> greetedQueue;  // for accept()
    // Games that run() started, including those still being set up. Sessions from accept() are not
    // counted, so maxPlayers and the players gauge do not cover them. It rises only on loop 0, and
    // falls under the mutex with a notification, so that run() cannot miss the last game's end.
    std::atomic<int> active{0};

    // Atomic because loop 0, the games' loops and accept()'s caller raise them while snapshot()
    // reads. A new cause needs a field here, a line in snapshot() and an entry in families().
    struct Counters {
        std::atomic<std::uint64_t> healthChecks{0}, badGreetings{0}, slowGreetings{0}, evicted{0},
            turnedAway{0}, addressFull{0}, notFromBalancer{0}, firstReplyTimeouts{0}, joined{0}, left{0}, stopped{0}, failed{0};
        std::atomic<std::uint64_t> errors[9] = {};  // by ErrorCode
    } counts;

    // Counts an error under its code's number. A code past the end of the array is left out rather
    // than written beyond it.
    void ended(const Error& e) {
        const auto code = static_cast<std::size_t>(e.code());
        if (code < std::size(counts.errors)) counts.errors[code]++;
    }

    std::mutex errorMutex;  // handlers run one at a time, whichever thread reports
    std::function<void(const std::string&, const Error&)> errorHandler = [](const std::string&,
                                                                            const Error& e) {
        if (e.code() != ErrorCode::Closed) logLine(std::string("vellitor server: ") + e.what());
    };

    // The handler runs with errorMutex held, so it must not call onError(), which takes the same
    // mutex. It must not throw either: play() reports from its catch clauses, and an exception
    // leaving those would leave the fiber's body, which ends the process.
    void report(const std::string& peer, const Error& e) {
        std::lock_guard<std::mutex> lock(errorMutex);
        if (errorHandler) errorHandler(peer, e);
    }

    // Players by source address (ServerOptions::maxPlayersPerAddress), from
    // loop 0 as they come and from the games' loops as they end.
    std::mutex addressMutex;
    // Holds only addresses with a player now: givePlace() erases an entry as it falls to 0, so the
    // map does not grow with every address ever seen.
    std::unordered_map<std::string, int> fromAddress;
    bool boundByAddress() const { return options.maxPlayersPerAddress > 0; }
    // Takes a place for a player from host; false when its address has none left.
    bool takePlace(const std::string& host) {
        if (!boundByAddress()) return true;
        std::lock_guard<std::mutex> lock(addressMutex);
        // A new address starts at 0. With a bound of 2, the first two players raise it to 1 and 2
        // and the third is refused. As the bound is at least 1 here, a refusal always meets an
        // entry that others hold, so it leaves no empty one behind.
        int& n = fromAddress[host];
        if (n >= options.maxPlayersPerAddress) return false;
        n++;
        return true;
    }
    // Called once for each takePlace() that returned true, whether the game ended or never
    // started. Without a bound both do nothing, and as the options are const the two cannot
    // disagree.
    void givePlace(const std::string& host) {
        if (!boundByAddress()) return;
        std::lock_guard<std::mutex> lock(addressMutex);
        auto it = fromAddress.find(host);
        if (it != fromAddress.end() && --it->second <= 0) fromAddress.erase(it);
    }

    // Floods are logged as counts, once a second for each cause, not a line
    // a connection.
    static constexpr const char* kAddressFull = "address full";
    static constexpr const char* kFirstReply = "first reply";
    static constexpr const char* kNotFromBalancer = "not from a balancer";
    // Turns one cause's count into a line. The causes are compared by their text, and the last
    // branch takes whatever is not named above it, so a new cause needs a branch of its own or it
    // is logged as a first reply that never came.
    LogThrottle throttle{[this](const std::string& cause, std::uint64_t n, const std::string& last) {
        if (cause == kAddressFull)
            logLine("vellitor server: " + std::to_string(n) + " client" + (n == 1 ? "" : "s") +
                    " turned away in the last second, " + std::to_string(options.maxPlayersPerAddress) +
                    " players from their address playing already (maxPlayersPerAddress; the last from " +
                    last + ")");
        else if (cause == kNotFromBalancer)
            logLine("vellitor server: " + std::to_string(n) + " connection" + (n == 1 ? "" : "s") +
                    " refused in the last second, not from a balancer (proxyOnly; the last from " + last + ")");
        else
            logLine("vellitor server: " + std::to_string(n) + " player" + (n == 1 ? "" : "s") +
                    " closed in the last second, no reply to the first frame within " +
                    std::to_string(options.tuning.firstReplyTimeout.count()) + " ms (firstReplyTimeout; the last " +
                    last + ")");
    }};

    // The counts whose second is over, a few times a second, on loop 0.
    void flushLogEvery() {
        if (!timers) return;
        throttle.flush();
        timers->log.expires_after(std::chrono::milliseconds(250));
        // The handler arms the timer again, which keeps the round going. A cancelled wait arrives
        // with an error code and ends it, without touching the object, which may be gone by then.
        timers->log.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) flushLogEvery();
        });
    }

    // A connection that never greeted.
    void turnedBack(net::Gate::Outcome o, const std::string& peer, const Error* e) {
        // The cases that return are only counted, or counted and logged in bulk; those that break
        // go on to the error handler one by one, if the gate gave an error.
        switch (o) {
        case net::Gate::Outcome::HealthCheck: counts.healthChecks++; return;
        case net::Gate::Outcome::Evicted: counts.evicted++; return;
        case net::Gate::Outcome::Bad: counts.badGreetings++; break;
        case net::Gate::Outcome::Slow: counts.slowGreetings++; break;
        case net::Gate::Outcome::Stopped: return;  // the server's own doing, not the peer's
        case net::Gate::Outcome::NotFromBalancer:
            counts.notFromBalancer++;
            throttle.note(kNotFromBalancer, peer);
            return;
        }
        if (e) report(peer, *e);
    }

    // On loop 0: a connection that has greeted becomes a player, or waits
    // for accept(), or is turned away.
    void greeted(int fd, tls::Ssl ssl, std::string peer) {
        // This takes over the descriptor: each path below closes it, queues it or gives it to a
        // game. While run() is not running the connection is queued even if no accept() waits, for
        // the next accept() or for run(), which passes it through here again.
        std::unique_lock<std::mutex> lock(mutex);
        if (!running) {
            if (stopping) {
                net::closeFd(fd);
                return;
            }
            greetedQueue.push_back({fd, std::move(ssl), std::move(peer)});
            changed.notify_all();
            return;
        }
        // Released before the rest because notStarted() locks the same mutex on this thread, and
        // closing and spawning need not hold up the other loops.
        lock.unlock();
        // The test and the increment further down are separate steps, yet cannot overshoot
        // maxPlayers: only loop 0 raises active, one connection at a time. Games ending meanwhile
        // only lower it.
        if (active >= options.maxPlayers || draining || stopping) {
            net::closeFd(fd);
            counts.turnedAway++;
            return;
        }
        std::string host = net::hostOf(peer);
        if (!takePlace(host)) {
            net::closeFd(fd);
            counts.addressFull++;
            throttle.note(kAddressFull, host);
            return;
        }
        // Counted before the fiber exists, so that run() cannot see 0 and return while a game is
        // about to start.
        active++;
        // The game's function is copyable: its TLS goes as a plain pointer,
        // owned again by play() (or freed here if the game cannot start).
        SSL* const raw = ssl.release();
        try {
            // The fiber may run on another loop after this function has returned, so everything it
            // needs is copied into it.
            reactor->spawn(
                [this, fd, raw, peer, host] {
                    play(fd, tls::Ssl(raw), peer);
                    givePlace(host);
                    // Giving up the count comes last. Once run() sees 0 it may return and the
                    // Server be destroyed, so the fiber must not use this object after the lock is
                    // released.
                    std::lock_guard<std::mutex> lock(mutex);
                    active--;
                    changed.notify_all();
                },
                options.tuning.gameStack);
        } catch (const std::exception& e) {
            SSL_free(raw);
            notStarted(fd, peer, host, std::string("no room for the player's game: ") + e.what());
        }
    }

    // On the game's fiber.
    void play(int fd, tls::Ssl ssl, const std::string& peer) {
        // Kept to the end, to tell a player who never answered (counted and
        // logged once a second) from other failures (reported).
        std::optional<Session> session;
        try {
            // Admission happens inside the try, so a failure there is counted as failed but not as
            // joined. A game that simply returns raises joined alone; left, stopped and failed
            // count the ones that ended with an exception.
            session.emplace(SessionAccess::admit(fd, std::move(ssl), peer, settings, registry));
            counts.joined++;
            game(*session);
        } catch (const Error& e) {
            ended(e);
            if (e.code() == ErrorCode::Left) {
                counts.left++;
            } else if (e.code() == ErrorCode::Stopped) {
                counts.stopped++;
            } else if (e.code() == ErrorCode::Timeout && session &&
                       SessionAccess::firstReplyExpired(*session)) {
                counts.failed++;
                counts.firstReplyTimeouts++;
                throttle.note(kFirstReply, peer);
            } else {
                counts.failed++;
                report(peer, e);
            }
        } catch (const std::exception& e) {
            counts.failed++;
            Error io(ErrorCode::Io, peer + ": the game ended with an exception: " + e.what());
            ended(io);
            report(peer, io);
        } catch (...) {
            counts.failed++;
            Error io(ErrorCode::Io, peer + ": the game ended with an unknown exception");
            ended(io);
            report(peer, io);
        }
    }

    // A game that could not start: its player is closed, and that reported.
    void notStarted(int fd, const std::string& peer, const std::string& host, const std::string& why) {
        // Undoes what greeted() had taken, the address's place and the count, since no fiber will
        // do it. The caller has already freed the TLS object.
        givePlace(host);
        {
            std::lock_guard<std::mutex> lock(mutex);
            active--;
            changed.notify_all();
        }
        net::closeFd(fd);
        counts.failed++;
        report(peer, Error(ErrorCode::Io, peer + ": " + why));
    }

    // On loop 0: no more players, and at the deadline the sessions still
    // open are closed.
    void startDrain() {
        // Each drain() call posts this, so it can run more than once. Setting the expiry again
        // cancels the earlier wait, whose handler sees the error and leaves the sessions alone;
        // only the newest wait calls stopAll(). A deadline already past fires at once.
        if (!timers) return;
        gate->stopAccepting();
        net::shutdownBoth(listener);
        gate->close();
        timers->drain.expires_at(drainAt());
        timers->drain.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) registry->stopAll();
        });
    }
    net::Clock::time_point drainAt() const {
        return net::Clock::time_point(net::Clock::duration(drainDeadline.load()));
    }

    // Runs for the status port. For /healthz the first state that applies wins: with maxPlayers at
    // 100 and 100 games running the answer is 503 "full", but "draining" if a drain has begun, and
    // 200 again once a game ends.
    StatusPort::Reply answer(const std::string& method, const std::string& path) {
        if (method != "GET" && method != "HEAD") return {405, "text/plain; charset=utf-8", "GET only\n"};
        if (path == "/healthz") {
            if (stopping) return {503, "text/plain; charset=utf-8", "stopping\n"};
            if (draining) return {503, "text/plain; charset=utf-8", "draining\n"};
            if (active >= options.maxPlayers) return {503, "text/plain; charset=utf-8", "full\n"};
            return {200, "text/plain; charset=utf-8", "ok\n"};
        }
        if (path == "/metrics") {
            std::string text = status::exposition(families());
            std::lock_guard<std::mutex> lock(metricsMutex);
            // Called with metricsMutex held, so the function must not call onMetrics() itself. It
            // appends to the text already built from the server's own families.
            if (moreMetrics) moreMetrics(text);
            return {200, "text/plain; version=0.0.4; charset=utf-8", text};
        }
        return {404, "text/plain; charset=utf-8", "not found: /healthz and /metrics are\n"};
    }

    std::vector<status::Family> families() const;
    ServerStats snapshot() const;
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Blocks until run() and accept() have returned, so it must not be called from within a game:
// run() waits for that game to end. After stop() no connection can join the queue, as greeted()
// reads stopping under this mutex and closes the descriptor, so what is closed here is the last of
// them.
Server::~Server() {
    stop();
    std::unique_lock<std::mutex> lock(impl_->mutex);
    impl_->changed.wait(lock, [&] { return !impl_->running && !impl_->accepting; });
    for (auto& g : impl_->greetedQueue) net::closeFd(g.fd);
    impl_->greetedQueue.clear();
}

std::uint16_t Server::port() const { return impl_->port; }

void Server::run(std::function<void(Session&)> game) {
    Impl& s = *impl_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.running || s.accepting) throw Error(ErrorCode::InvalidArgument, "run() or accept() is running already");
        s.running = true;
        s.game = std::move(game);
    }
    // Those who greeted for an accept() that has not come play now.
    boost::asio::post(s.reactor->context(0), [&s] {
        std::deque<Impl::Greeted> waiting;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            // The queue is emptied into a local one because greeted() locks the mutex itself.
            // running is already true, so each entry now takes the path to a game instead of being
            // queued again.
            waiting.swap(s.greetedQueue);
        }
        for (auto& g : waiting) s.greeted(g.fd, std::move(g.ssl), std::move(g.peer));
        if (!s.stopping && !s.draining) s.gate->listen(true);
    });
    {
        // Until stop() or a drain, and then until the last game has ended.
        std::unique_lock<std::mutex> lock(s.mutex);
        // An empty server alone does not end the wait: stop() or drain() must have been called
        // too. As neither flag is cleared, a later run() passes straight through once no game is
        // left.
        s.changed.wait(lock, [&] { return (s.stopping || s.draining) && s.active == 0; });
    }
    s.registry->stopAll();  // a drain's deadline need not wait any longer
    // Waiting for loop 0 also makes sure that a greeted() under way there has finished and raised
    // active before the second wait below reads it. For the same reason run() must not be called
    // on loop 0's thread.
    s.onLoop0([&s] {
        s.gate->listen(false);
        s.gate->close();
    });
    s.throttle.flushAll();  // the counts that have not been logged yet
    // A player who greeted as the drain began may have a game by now; it
    // ends at once, its session closed.
    std::unique_lock<std::mutex> lock(s.mutex);
    s.changed.wait(lock, [&] { return s.active == 0; });
    // Cleared and notified under the lock, which is held until return: a destructor waiting for
    // this can go on only once run() no longer needs the object.
    s.running = false;
    s.game = nullptr;
    s.changed.notify_all();
}

Session Server::accept(std::chrono::milliseconds timeout) {
    Impl& s = *impl_;
    // A year or more means no deadline. Adding something like milliseconds::max() to the clock's
    // present time would overflow its count and give an instant in the past.
    auto deadline =
        timeout >= std::chrono::hours(24 * 365) ? net::Clock::time_point::max() : net::Clock::now() + timeout;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.running || s.accepting) throw Error(ErrorCode::InvalidArgument, "run() or another accept() is taking clients");
    if (s.stopping) throw Error(ErrorCode::Stopped, "the server is stopping");
    s.accepting = true;
    // The gate is opened only if nobody is waiting already; a queued connection is taken at once.
    // Several may greet while it is open, and those not taken stay queued for the next call.
    if (s.greetedQueue.empty()) boost::asio::post(s.reactor->context(0), [&s] { s.gate->listen(true); });
    auto ready = [&] { return s.stopping || !s.greetedQueue.empty(); };
    if (deadline == net::Clock::time_point::max())
        s.changed.wait(lock, ready);
    else
        s.changed.wait_until(lock, deadline, ready);
    // Between two accept()s, connections wait in the system's backlog.
    boost::asio::post(s.reactor->context(0), [&s] {
        // Tested again on the loop, because another accept() or run() may have begun since, and
        // closing the gate then would leave it waiting for nobody. The caller still holds the
        // mutex as it posts this, so the handler reads accepting only after it is cleared.
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.accepting && !s.running) s.gate->listen(false);
    });
    s.accepting = false;
    s.changed.notify_all();
    // Stopping wins over a queued connection, which stays in the queue for the destructor to
    // close. A connection that came just at the deadline wins over the timeout.
    if (s.stopping) throw Error(ErrorCode::Stopped, "the server is stopping");
    if (s.greetedQueue.empty())
        throw Error(ErrorCode::Timeout, "no client within " + std::to_string(timeout.count()) + " ms");
    Impl::Greeted g = std::move(s.greetedQueue.front());
    s.greetedQueue.pop_front();
    lock.unlock();
    s.counts.joined++;
    return SessionAccess::admit(g.fd, std::move(g.ssl), g.peer, s.settings, s.registry);
}

// Returns without waiting for games to end; run() and the destructor do that. It may be called
// again, as the destructor does after an explicit stop().
void Server::stop() {
    Impl& s = *impl_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.stopping = true;
        s.changed.notify_all();
    }
    s.registry->stopAll();
    // No more connections: they are refused from now on rather than left
    // waiting in the backlog. The descriptor itself stays until the
    // destructor, so that the loop never meets a reused number.
    net::shutdownBoth(s.listener);
    boost::asio::post(s.reactor->context(0), [&s] {
        // Null timers mean closeOnLoop() has already ended the gate.
        if (!s.timers) return;
        s.gate->stopAccepting();
        s.gate->close();
    });
}

void Server::drain(std::chrono::milliseconds deadline) {
    Impl& s = *impl_;
    const auto at = net::Clock::now() + std::max(deadline, std::chrono::milliseconds(0));
    auto current = s.drainDeadline.load();
    // Moves the deadline only nearer. After drain() with 30 s, a call with 5 s brings it forward,
    // while one with 60 s finds an earlier instant stored and changes nothing. A failed exchange
    // reloads current, so the comparison is made again against what another thread stored.
    while (at.time_since_epoch().count() < current &&
           !s.drainDeadline.compare_exchange_weak(current, at.time_since_epoch().count())) {
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.draining = true;
        s.changed.notify_all();
    }
    s.registry->setDraining();
    boost::asio::post(s.reactor->context(0), [&s] { s.startDrain(); });
}

std::uint16_t Server::healthPort() const { return impl_->status ? impl_->status->port() : 0; }

void Server::onMetrics(std::function<void(std::string& out)> more) {
    std::lock_guard<std::mutex> lock(impl_->metricsMutex);
    impl_->moreMetrics = std::move(more);
}

// The counters as Prometheus reads them: counters end in _total, sizes are
// in bytes, and kinds of one thing are labels of one metric.
std::vector<status::Family> Server::Impl::families() const {
    const ServerStats s = snapshot();
    using F = status::Family;
    // Wraps a number as a metric's single sample, with no labels.
    auto one = [](double v) { return std::vector<status::Sample>{{{}, v}}; };
    F failed{"vellitor_handshakes_failed_total",
             "counter",
             "Connections that never became players, by reason.",
             {}};
    for (auto [reason, n] : {std::pair<const char*, std::uint64_t>{"bad_greeting", s.badGreetings},
                             {"slow_greeting", s.slowGreetings},
                             {"evicted", s.evicted},
                             {"turned_away", s.turnedAway},
                             {"address_full", s.addressFull},
                             {"not_from_balancer", s.notFromBalancer}})
        failed.samples.push_back({{{"reason", reason}}, static_cast<double>(n)});
    F errors{"vellitor_session_errors_total",
             "counter",
             "Sessions ended, by the code of the error that ended them (left: the player left, stopped: "
             "the server closed it as it stopped; neither is a failure).",
             {}};
    // Matched to the counts by position: the name at index i labels errors[i], which ended() fills
    // by the ErrorCode's number. A new code must be added at its own place here, and the arrays
    // must grow with it.
    static const char* const kCodes[] = {"invalid_argument", "listen", "handshake", "timeout", "closed",
                                         "protocol",         "io",     "left",      "stopped"};
    for (std::size_t i = 0; i < std::size(kCodes); i++)
        errors.samples.push_back({{{"code", kCodes[i]}}, static_cast<double>(s.errors[i])});
    return {
        {"vellitor_players", "gauge", "Players in a game now.", one(s.players)},
        {"vellitor_players_total", "counter", "Players who started a game.",
         one(static_cast<double>(s.joined))},
        {"vellitor_handshakes_pending", "gauge", "Connections that have not greeted yet.", one(s.pending)},
        {"vellitor_connections_total", "counter", "Connections accepted.",
         one(static_cast<double>(s.connections))},
        {"vellitor_health_checks_total", "counter", "Connections closed without sending a byte.",
         one(static_cast<double>(s.healthChecks))},
        failed,
        {"vellitor_first_reply_timeouts_total", "counter",
         "Players closed for not answering their first frame within firstReplyTimeout.",
         one(static_cast<double>(s.firstReplyTimeouts))},
        errors,
        {"vellitor_frames_presented_total", "counter", "Frames presented by all sessions.",
         one(static_cast<double>(s.frames))},
        {"vellitor_sent_bytes_total", "counter", "Bytes sent to players.",
         one(static_cast<double>(s.bytesSent))},
        {"vellitor_received_bytes_total", "counter", "Bytes received from players after their greeting.",
         one(static_cast<double>(s.bytesReceived))},
        {"vellitor_draining", "gauge", "1 while the server drains.", one(s.draining ? 1 : 0)},
        {"vellitor_max_players", "gauge", "Players the server takes at most.", one(options.maxPlayers)},
        {"vellitor_max_players_per_address", "gauge",
         "Players the server takes at most from one address (0: no bound).",
         one(options.maxPlayersPerAddress)},
    };
}

void Server::onError(std::function<void(const std::string& peer, const Error& error)> handler) {
    std::lock_guard<std::mutex> lock(impl_->errorMutex);
    impl_->errorHandler = std::move(handler);
}

ServerStats Server::stats() const { return impl_->snapshot(); }

// Each value is read on its own, with no lock over the whole, so the figures can differ by what
// happened in between: a player who joins and leaves after joined was read shows up in left but
// not in joined.
ServerStats Server::Impl::snapshot() const {
    const Counters& c = counts;
    ServerStats s;
    s.connections = gate->accepted();
    s.healthChecks = c.healthChecks;
    s.badGreetings = c.badGreetings;
    s.slowGreetings = c.slowGreetings;
    s.evicted = c.evicted;
    s.turnedAway = c.turnedAway;
    s.addressFull = c.addressFull;
    s.notFromBalancer = c.notFromBalancer;
    s.firstReplyTimeouts = c.firstReplyTimeouts;
    s.joined = c.joined;
    s.left = c.left;
    s.stopped = c.stopped;
    s.failed = c.failed;
    s.players = active;
    s.pending = static_cast<int>(gate->pending());
    s.frames = registry->frames;
    s.bytesSent = registry->bytesSent;
    s.bytesReceived = registry->bytesReceived;
    for (std::size_t i = 0; i < std::size(c.errors); i++) s.errors[i] = c.errors[i];
    s.draining = draining;
    return s;
}

}  // namespace vellitor
