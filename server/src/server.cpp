#include <atomic>
#include <condition_variable>
#include <cstdio>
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
        listener = net::listenTcp(options.host, options.port, 128);
        try {
            waker = net::makeWaker();
        } catch (...) {
            net::closeFd(listener);
            throw;
        }
        port = net::localPort(listener);
    }

    ~Impl() {
        net::closeFd(listener);
        net::closeFd(waker);
    }

    const ServerOptions options;
    SessionSettings settings;
    int listener = -1;
    int waker = -1;  // fired once by stop(), never drained: every later wait ends at once
    std::uint16_t port = 0;
    const std::shared_ptr<Registry> registry = std::make_shared<Registry>();
    std::atomic<bool> stopping{false};

    std::mutex runMutex;
    std::condition_variable runEnded;
    bool running = false;

    struct Player {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::list<Player> players;  // of the running run(); only its thread touches the list
    std::atomic<int> active{0};

    std::mutex errorMutex;  // handlers run one at a time, whichever thread reports
    std::function<void(const std::string&, const Error&)> errorHandler =
        [](const std::string&, const Error& e) { std::fprintf(stderr, "vellitor server: %s\n", e.what()); };

    void report(const std::string& peer, const Error& e) {
        std::lock_guard<std::mutex> lock(errorMutex);
        if (errorHandler) errorHandler(peer, e);
    }

    void play(int fd, const std::string& peer, const std::function<void(Session&)>& game) {
        try {
            Session session = SessionAccess::handshake(fd, peer, settings, registry);
            game(session);
        } catch (const Error& e) {
            report(peer, e);
        } catch (const std::exception& e) {
            report(peer, Error(ErrorCode::Io, peer + ": the game ended with an exception: " + e.what()));
        } catch (...) {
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
        while (!stopping) {
            reap();
            std::string peer;
            int fd = net::acceptClient(listener, waker, net::Clock::time_point::max(), &peer);
            if (fd < 0) continue;  // woken: the loop condition decides
            if (active >= options.maxPlayers) {
                net::closeFd(fd);
                report(peer, Error(ErrorCode::Closed, peer + ": turned away, " +
                                                          std::to_string(options.maxPlayers) +
                                                          " players are playing already"));
                continue;
            }
            Player& p = players.emplace_back();
            active++;
            try {
                p.thread = std::thread([this, &p, fd, peer, &game] {
                    play(fd, peer, game);
                    active--;
                    p.done = true;
                });
            } catch (const std::system_error& e) {
                active--;
                players.pop_back();
                net::closeFd(fd);
                report(peer, Error(ErrorCode::Io, peer + ": no thread for the player: " + e.what()));
            }
        }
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
    std::string peer;
    int fd = net::acceptClient(impl_->listener, impl_->waker, deadline, &peer);
    if (fd == net::kWoken) throw Error(ErrorCode::Closed, "the server is stopping");
    if (fd == net::kTimedOut)
        throw Error(ErrorCode::Timeout, "no client within " + std::to_string(timeout.count()) + " ms");
    return SessionAccess::handshake(fd, peer, impl_->settings, impl_->registry);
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

}  // namespace vellitor
