#include <arpa/inet.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "fiber.h"
#include "net.h"
#include "session_internal.h"
#include "metrics.h"
#include "status_port.h"
#include "throttle.h"

namespace vellitor {

namespace {
constexpr unsigned long kTimerSlackNs = 1000000;  // see play()
constexpr int kMaxGameThreads = 1024;
constexpr std::size_t kMinGameStack = 64 * 1024;
}  // namespace

struct Server::Impl {
    explicit Impl(ServerOptions o) : options(std::move(o)) {
        settings.width = options.width;
        settings.height = options.height;
        settings.handshakeTimeout = options.handshakeTimeout;
        settings.replyTimeout = options.replyTimeout;
        settings.sendTimeout = options.sendTimeout;
        settings.firstReplyTimeout = options.firstReplyTimeout;
        settings.maxFramesAhead = options.maxFramesAhead;
        settings.maxBytesAhead = options.maxBytesAhead;
        settings.lateInputUpTo = options.lateInputUpTo;
        listener = net::listenTcp(options.host, options.port, SOMAXCONN);
        try {
            waker = net::makeWaker();
            done = net::makeWaker();
        } catch (...) {
            net::closeFd(listener);
            net::closeFd(waker);
            throw;
        }
        port = net::localPort(listener);
        net::Gate::Limits limits;
        limits.pending = static_cast<std::size_t>(std::max(1, options.maxPending));
        limits.perAddress = static_cast<std::size_t>(std::max(1, options.maxPendingPerAddress));
        limits.deadline = options.handshakeTimeout;
        for (const std::string& a : options.proxyFrom) {
            std::vector<std::uint8_t> raw(16);
            if (inet_pton(AF_INET, a.c_str(), raw.data()) == 1)
                raw.resize(4);
            else if (inet_pton(AF_INET6, a.c_str(), raw.data()) != 1)
                fail("proxyFrom: \"" + a + "\" is not an IPv4 or IPv6 address");
            limits.trusted.push_back(raw);
        }
        if (options.gameThreads < 0 || options.gameThreads > kMaxGameThreads)
            fail("gameThreads " + std::to_string(options.gameThreads) + " is outside 0.." +
                 std::to_string(kMaxGameThreads));
        if (options.gameStack < kMinGameStack)
            fail("gameStack of " + std::to_string(options.gameStack) + " bytes; at least " +
                 std::to_string(kMinGameStack));
        if (options.maxPlayersPerAddress < 0)
            fail("maxPlayersPerAddress " + std::to_string(options.maxPlayersPerAddress) +
                 " is negative (0: no bound)");
        if (options.firstReplyTimeout.count() < 0)
            fail("firstReplyTimeout of " + std::to_string(options.firstReplyTimeout.count()) +
                 " ms is negative (0: none)");
        if (options.healthPort < -1 || options.healthPort > 65535)
            fail("healthPort " + std::to_string(options.healthPort) + " is outside -1..65535");
        gate = std::make_unique<net::Gate>(listener, waker, done, limits,
                                           [this](net::Gate::Outcome o, const std::string& peer,
                                                  const Error* e) { turnedBack(o, peer, e); });
        if (options.healthPort >= 0) {
            try {
                status =
                    std::make_unique<StatusPort>(options.host, static_cast<std::uint16_t>(options.healthPort),
                                                 [this](const std::string& method, const std::string& path) {
                                                     return answer(method, path);
                                                 });
            } catch (...) {
                gate.reset();
                net::closeFd(listener);
                net::closeFd(waker);
                net::closeFd(done);
                throw;
            }
        }
    }

    [[noreturn]] void fail(const std::string& what) {
        net::closeFd(listener);
        net::closeFd(waker);
        net::closeFd(done);
        throw Error(ErrorCode::InvalidArgument, what);
    }

    ~Impl() {
        status.reset();
        gate.reset();
        net::closeFd(listener);
        net::closeFd(waker);
        net::closeFd(done);
    }

    const ServerOptions options;
    SessionSettings settings;
    int listener = -1;
    int waker = -1;  // fired once by stop(), never drained: every later wait ends at once
    int done = -1;   // fired by each player's thread as it ends, so that it is joined at once
    std::uint16_t port = 0;
    const std::shared_ptr<Registry> registry = std::make_shared<Registry>();
    std::atomic<bool> stopping{false};

    std::mutex gateMutex;  // run() or accept(), one at a time
    std::unique_ptr<net::Gate> gate;

    // The drain: asked from any thread, carried out by run()'s.
    std::atomic<bool> draining{false};
    std::atomic<net::Clock::rep> drainDeadline{net::Clock::time_point::max().time_since_epoch().count()};

    std::unique_ptr<StatusPort> status;  // the health and metrics port, when asked for
    std::mutex metricsMutex;
    std::function<void(std::string&)> moreMetrics;

    std::mutex runMutex;
    std::condition_variable runEnded;
    bool running = false;

    struct Player {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::list<Player> players;  // of the running run(); only its thread touches the list
    // With ServerOptions::gameThreads: the threads that run every game, of
    // the running run(); only its thread touches the list.
    std::vector<std::unique_ptr<fiber::Worker>> gameThreads;
    std::atomic<int> active{0};

    struct Counters {
        std::atomic<std::uint64_t> healthChecks{0}, badGreetings{0}, slowGreetings{0}, evicted{0},
            turnedAway{0}, addressFull{0}, firstReplyTimeouts{0}, joined{0}, left{0}, stopped{0}, failed{0};
        std::atomic<std::uint64_t> errors[9] = {};  // by ErrorCode
    } counts;

    void ended(const Error& e) {
        const auto code = static_cast<std::size_t>(e.code());
        if (code < std::size(counts.errors)) counts.errors[code]++;
    }

    std::mutex errorMutex;  // handlers run one at a time, whichever thread reports
    std::function<void(const std::string&, const Error&)> errorHandler = [](const std::string&,
                                                                            const Error& e) {
        if (e.code() != ErrorCode::Closed) logLine(std::string("vellitor server: ") + e.what());
    };

    void report(const std::string& peer, const Error& e) {
        std::lock_guard<std::mutex> lock(errorMutex);
        if (errorHandler) errorHandler(peer, e);
    }

    // Players by source address (ServerOptions::maxPlayersPerAddress), from
    // run()'s thread as they come and from the games' as they end.
    std::mutex addressMutex;
    std::unordered_map<std::string, int> fromAddress;
    bool boundByAddress() const { return options.maxPlayersPerAddress > 0; }
    // Takes a place for a player from host; false when its address has none left.
    bool takePlace(const std::string& host) {
        if (!boundByAddress()) return true;
        std::lock_guard<std::mutex> lock(addressMutex);
        int& n = fromAddress[host];
        if (n >= options.maxPlayersPerAddress) return false;
        n++;
        return true;
    }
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
    LogThrottle throttle{[this](const std::string& cause, std::uint64_t n, const std::string& last) {
        if (cause == kAddressFull)
            logLine("vellitor server: " + std::to_string(n) + " client" + (n == 1 ? "" : "s") +
                    " turned away in the last second, " + std::to_string(options.maxPlayersPerAddress) +
                    " players from their address playing already (maxPlayersPerAddress; the last from " +
                    last + ")");
        else
            logLine("vellitor server: " + std::to_string(n) + " player" + (n == 1 ? "" : "s") +
                    " closed in the last second, no reply to the first frame within " +
                    std::to_string(options.firstReplyTimeout.count()) + " ms (firstReplyTimeout; the last " +
                    last + ")");
    }};

    // A connection that never greeted.
    void turnedBack(net::Gate::Outcome o, const std::string& peer, const Error* e) {
        switch (o) {
        case net::Gate::Outcome::HealthCheck: counts.healthChecks++; return;
        case net::Gate::Outcome::Evicted: counts.evicted++; return;
        case net::Gate::Outcome::Bad: counts.badGreetings++; break;
        case net::Gate::Outcome::Slow: counts.slowGreetings++; break;
        case net::Gate::Outcome::Stopped: return;  // the server's own doing, not the peer's
        }
        if (e) report(peer, *e);
    }

    void play(int fd, const std::string& peer, const std::function<void(Session&)>& game) {
        // A player's thread sleeps and wakes once or twice a frame. Letting
        // the kernel run those wake-ups up to a millisecond late lets it
        // take many players' together, on a busy server a fifth more frames
        // for the same CPU; a frame's slot is 16 ms or more. (Game threads
        // round their waits to whole milliseconds for the same reason.)
        if (options.gameThreads == 0) prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
        // Kept to the end, to tell a player who never answered (counted and
        // logged once a second) from other failures (reported).
        std::optional<Session> session;
        try {
            session.emplace(SessionAccess::admit(fd, peer, settings, registry));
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

    void reap() {
        for (auto it = players.begin(); it != players.end();) {
            if (it->done) {
                it->thread.join();
                it = players.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Carries out a drain asked for since the last event: no more players,
    // and at the deadline the sessions still open are closed. True once the
    // drained server has no player left.
    bool drained() {
        if (!draining) return false;
        if (!drainStarted) {
            drainStarted = true;
            gate->stopAccepting();
            net::shutdownBoth(listener);
            gate->close();
        }
        if (net::Clock::now() >= drainAt()) registry->stopAll();
        return active == 0;
    }
    bool drainStarted = false;  // run()'s thread only
    net::Clock::time_point drainAt() const {
        return net::Clock::time_point(net::Clock::duration(drainDeadline.load()));
    }

    void serve(const std::function<void(Session&)>& game) {
        std::unique_lock<std::mutex> lock(gateMutex);
        while (!stopping) {
            if (drained()) break;
            int fd = -1;
            std::string peer;
            // Until the drain's deadline; past it, until the last player has gone.
            const bool waitForDeadline = draining && net::Clock::now() < drainAt();
            // And until the log's next count is due.
            throttle.flush();
            const auto until =
                std::min(waitForDeadline ? drainAt() : net::Clock::time_point::max(), throttle.due());
            auto event = gate->next(until, &fd, &peer);
            if (event == net::Gate::Event::Done) reap();
            if (event != net::Gate::Event::Greeted) continue;  // the loop condition decides
            if (active >= options.maxPlayers || draining) {
                net::closeFd(fd);
                counts.turnedAway++;
                continue;
            }
            std::string host = net::hostOf(peer);
            if (!takePlace(host)) {
                net::closeFd(fd);
                counts.addressFull++;
                throttle.note(kAddressFull, host);
                continue;
            }
            if (gameThreads.empty())
                startOnOwnThread(fd, peer, host, game);
            else
                startOnGameThread(fd, peer, host, game);
        }
        gate->close();
    }

    // A player's game on a thread of its own.
    void startOnOwnThread(int fd, const std::string& peer, const std::string& host,
                          const std::function<void(Session&)>& game) {
        Player& p = players.emplace_back();
        active++;
        try {
            p.thread = std::thread([this, &p, fd, peer, host, &game] {
                play(fd, peer, game);
                givePlace(host);
                active--;
                p.done = true;
                net::wake(done);
            });
        } catch (const std::system_error& e) {
            players.pop_back();
            notStarted(fd, peer, host, std::string("no thread for the player: ") + e.what());
        }
    }

    // The game threads, made as run() starts. Throws Error(Io).
    void startGameThreads() {
        for (int i = 0; i < options.gameThreads; i++)
            gameThreads.push_back(std::make_unique<fiber::Worker>(options.gameStack));
    }

    // A player's game on the game thread with the fewest games.
    void startOnGameThread(int fd, const std::string& peer, const std::string& host,
                           const std::function<void(Session&)>& game) {
        fiber::Worker* least = gameThreads.front().get();
        for (auto& w : gameThreads)
            if (w->fibers() < least->fibers()) least = w.get();
        active++;
        try {
            least->start([this, fd, peer, host, &game] {
                play(fd, peer, game);
                givePlace(host);
                active--;
                net::wake(done);
            });
        } catch (const std::exception& e) {
            notStarted(fd, peer, host, std::string("no room for the player's game: ") + e.what());
        }
    }

    // A game that could not start: its player is closed, and that reported.
    void notStarted(int fd, const std::string& peer, const std::string& host, const std::string& why) {
        givePlace(host);
        active--;
        net::closeFd(fd);
        counts.failed++;
        report(peer, Error(ErrorCode::Io, peer + ": " + why));
    }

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
            if (moreMetrics) moreMetrics(text);
            return {200, "text/plain; version=0.0.4; charset=utf-8", text};
        }
        return {404, "text/plain; charset=utf-8", "not found: /healthz and /metrics are\n"};
    }

    std::vector<status::Family> families() const;
    ServerStats snapshot() const;

    void endRun() {
        registry->stopAll();
        for (Player& p : players) p.thread.join();
        players.clear();
        gameThreads.clear();  // each ends once its games have
        throttle.flushAll();  // the counts that have not been logged yet
        std::lock_guard<std::mutex> lock(runMutex);
        running = false;
        runEnded.notify_all();
    }
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
    stop();
    std::unique_lock<std::mutex> lock(impl_->runMutex);
    impl_->runEnded.wait(lock, [&] { return !impl_->running; });
}

std::uint16_t Server::port() const { return impl_->port; }

void Server::run(std::function<void(Session&)> game) {
    {
        std::lock_guard<std::mutex> lock(impl_->runMutex);
        if (impl_->running) throw Error(ErrorCode::InvalidArgument, "run() is running already");
        impl_->running = true;
    }
    try {
        impl_->startGameThreads();
        impl_->serve(game);
    } catch (...) {
        impl_->endRun();
        throw;
    }
    impl_->endRun();
}

Session Server::accept(std::chrono::milliseconds timeout) {
    auto deadline =
        timeout >= std::chrono::hours(24 * 365) ? net::Clock::time_point::max() : net::Clock::now() + timeout;
    std::unique_lock<std::mutex> lock(impl_->gateMutex, std::try_to_lock);
    if (!lock) throw Error(ErrorCode::InvalidArgument, "run() or another accept() is taking clients");
    for (;;) {
        if (impl_->stopping) throw Error(ErrorCode::Stopped, "the server is stopping");
        int fd = -1;
        std::string peer;
        auto event = impl_->gate->next(deadline, &fd, &peer);
        if (event == net::Gate::Event::Woken) throw Error(ErrorCode::Stopped, "the server is stopping");
        if (event == net::Gate::Event::TimedOut)
            throw Error(ErrorCode::Timeout, "no client within " + std::to_string(timeout.count()) + " ms");
        if (event != net::Gate::Event::Greeted) continue;
        impl_->counts.joined++;
        return SessionAccess::admit(fd, peer, impl_->settings, impl_->registry);
    }
}

void Server::stop() {
    impl_->stopping = true;
    impl_->registry->stopAll();
    net::wake(impl_->waker);
    // No more connections: they are refused from now on rather than left
    // waiting in the backlog. The descriptor itself stays until the
    // destructor, so a poll on it in another thread never meets a reused one.
    net::shutdownBoth(impl_->listener);
}

void Server::drain(std::chrono::milliseconds deadline) {
    const auto at = net::Clock::now() + std::max(deadline, std::chrono::milliseconds(0));
    auto current = impl_->drainDeadline.load();
    while (at.time_since_epoch().count() < current &&
           !impl_->drainDeadline.compare_exchange_weak(current, at.time_since_epoch().count())) {
    }
    impl_->draining = true;
    impl_->registry->setDraining();
    net::wake(impl_->done);  // run()'s thread carries it out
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
    auto one = [](double v) { return std::vector<status::Sample>{{{}, v}}; };
    F failed{"vellitor_handshakes_failed_total",
             "counter",
             "Connections that never became players, by reason.",
             {}};
    for (auto [reason, n] : {std::pair<const char*, std::uint64_t>{"bad_greeting", s.badGreetings},
                             {"slow_greeting", s.slowGreetings},
                             {"evicted", s.evicted},
                             {"turned_away", s.turnedAway},
                             {"address_full", s.addressFull}})
        failed.samples.push_back({{{"reason", reason}}, static_cast<double>(n)});
    F errors{"vellitor_session_errors_total",
             "counter",
             "Sessions ended, by the code of the error that ended them (left: the player left, stopped: "
             "the server closed it as it stopped; neither is a failure).",
             {}};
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
