#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "net.h"
#include "session_internal.h"

namespace vellitor {

struct Server::Impl {
    explicit Impl(ServerOptions o) : options(std::move(o)) {
        settings.width = options.width;
        settings.height = options.height;
        settings.handshakeTimeout = options.handshakeTimeout;
        settings.replyTimeout = options.replyTimeout;
        settings.sendTimeout = options.sendTimeout;
        settings.maxFramesAhead = options.maxFramesAhead;
        settings.maxBytesAhead = options.maxBytesAhead;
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
        gate = std::make_unique<net::Gate>(listener, waker, done, limits,
                                           [this](net::Gate::Outcome o, const std::string& peer,
                                                  const Error* e) { turnedBack(o, peer, e); });
    }

    ~Impl() {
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

    std::mutex runMutex;
    std::condition_variable runEnded;
    bool running = false;

    struct Player {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::list<Player> players;  // of the running run(); only its thread touches the list
    std::atomic<int> active{0};

    struct Counters {
        std::atomic<std::uint64_t> healthChecks{0}, badGreetings{0}, slowGreetings{0}, evicted{0},
            turnedAway{0}, joined{0}, left{0}, failed{0};
    } counts;

    std::mutex errorMutex;  // handlers run one at a time, whichever thread reports
    std::function<void(const std::string&, const Error&)> errorHandler = [](const std::string&,
                                                                            const Error& e) {
        if (e.code() != ErrorCode::Closed) logLine(std::string("vellitor server: ") + e.what());
    };

    void report(const std::string& peer, const Error& e) {
        std::lock_guard<std::mutex> lock(errorMutex);
        if (errorHandler) errorHandler(peer, e);
    }

    // A connection that never greeted.
    void turnedBack(net::Gate::Outcome o, const std::string& peer, const Error* e) {
        switch (o) {
        case net::Gate::Outcome::HealthCheck: counts.healthChecks++; return;
        case net::Gate::Outcome::Evicted: counts.evicted++; return;
        case net::Gate::Outcome::Bad: counts.badGreetings++; break;
        case net::Gate::Outcome::Slow: counts.slowGreetings++; break;
        case net::Gate::Outcome::Stopped: break;
        }
        if (e) report(peer, *e);
    }

    void play(int fd, const std::string& peer, const std::function<void(Session&)>& game) {
        try {
            Session session = SessionAccess::admit(fd, peer, settings, registry);
            counts.joined++;
            game(session);
        } catch (const Error& e) {
            (e.code() == ErrorCode::Closed ? counts.left : counts.failed)++;
            report(peer, e);
        } catch (const std::exception& e) {
            counts.failed++;
            report(peer, Error(ErrorCode::Io, peer + ": the game ended with an exception: " + e.what()));
        } catch (...) {
            counts.failed++;
            report(peer, Error(ErrorCode::Io, peer + ": the game ended with an unknown exception"));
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

    void serve(const std::function<void(Session&)>& game) {
        std::unique_lock<std::mutex> lock(gateMutex);
        while (!stopping) {
            int fd = -1;
            std::string peer;
            auto event = gate->next(net::Clock::time_point::max(), &fd, &peer);
            if (event == net::Gate::Event::Done) reap();
            if (event != net::Gate::Event::Greeted) continue;  // the loop condition decides
            if (active >= options.maxPlayers) {
                net::closeFd(fd);
                counts.turnedAway++;
                continue;
            }
            Player& p = players.emplace_back();
            active++;
            try {
                p.thread = std::thread([this, &p, fd, peer, &game] {
                    play(fd, peer, game);
                    active--;
                    p.done = true;
                    net::wake(done);
                });
            } catch (const std::system_error& e) {
                active--;
                players.pop_back();
                net::closeFd(fd);
                counts.failed++;
                report(peer, Error(ErrorCode::Io, peer + ": no thread for the player: " + e.what()));
            }
        }
        gate->close();
    }

    void endRun() {
        registry->stopAll();
        for (Player& p : players) p.thread.join();
        players.clear();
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
        if (impl_->stopping) throw Error(ErrorCode::Closed, "the server is stopping");
        int fd = -1;
        std::string peer;
        auto event = impl_->gate->next(deadline, &fd, &peer);
        if (event == net::Gate::Event::Woken) throw Error(ErrorCode::Closed, "the server is stopping");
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

void Server::onError(std::function<void(const std::string& peer, const Error& error)> handler) {
    std::lock_guard<std::mutex> lock(impl_->errorMutex);
    impl_->errorHandler = std::move(handler);
}

ServerStats Server::stats() const {
    const Impl::Counters& c = impl_->counts;
    ServerStats s;
    s.connections = impl_->gate->accepted();
    s.healthChecks = c.healthChecks;
    s.badGreetings = c.badGreetings;
    s.slowGreetings = c.slowGreetings;
    s.evicted = c.evicted;
    s.turnedAway = c.turnedAway;
    s.joined = c.joined;
    s.left = c.left;
    s.failed = c.failed;
    s.players = impl_->active;
    s.pending = static_cast<int>(impl_->gate->pending());
    return s;
}

}  // namespace vellitor
