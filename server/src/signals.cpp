#include "vellitor/signals.h"

#include <signal.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reactor.h"
#include "vellitor/server.h"

namespace vellitor {

namespace asio = boost::asio;

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

// One watch: what it acts on, and how far it got.
struct Watcher {
    Watcher(Server& s, std::chrono::milliseconds d, std::function<void(int, StopSignals::Action)> t)
        : server(s), drainFor(d), told(std::move(t)) {}
    Server& server;
    const std::chrono::milliseconds drainFor;
    const std::function<void(int, StopSignals::Action)> told;
    bool draining = false;  // loop 0 only
    bool removed = false;   // under State::mutex: destroyed, acts no more
};

// One wait() in progress, on its caller's stack.
struct Waiter {
    int got = 0;
};

// What a StopSignals and its watches share. The signal set and `armed` are
// touched by loop 0 alone once the constructor is done; the rest is under
// the mutex. The set has at most one wait of its own pending, and only
// while someone wants a signal: a signal that finds none pending is counted
// by the set (Boost.Asio keeps it for the next wait); one the set hands over
// when nobody wants it any more (a wait that timed out meanwhile) is kept
// here. So no signal is lost and none is taken twice.
struct State {
    explicit State(asio::io_context& c) : loop(c) {}

    asio::io_context& loop;
    std::unique_ptr<asio::signal_set> set;
    bool armed = false;     // loop 0 only: the set's wait is pending
    bool closeAsked = false;  // loop 0 only
    std::promise<void> closed;  // the set's wait is over for good

    std::mutex mutex;
    std::condition_variable changed;
    bool closing = false;
    std::deque<int> kept;                            // taken from the set, not yet given
    std::deque<Waiter*> waits;                       // oldest first
    std::vector<std::shared_ptr<Watcher>> watches;   // oldest first
    const Watcher* acting = nullptr;                 // whose action runs on loop 0
    std::thread::id actingThread;

    bool wanted() const { return !watches.empty() || !waits.empty(); }

    // On loop 0: the set's wait, when someone wants a signal and there is
    // none pending.
    static void pump(const std::shared_ptr<State>& self) {
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            if (self->closing || !self->wanted()) return;
        }
        if (self->armed) return;
        self->armed = true;
        self->set->async_wait([self](const boost::system::error_code& ec, int signal) {
            self->armed = false;
            if (!ec) self->give(signal, false);
            if (self->closeAsked) {
                self->closed.set_value();
                return;
            }
            pump(self);
        });
    }

    // On loop 0: the signals kept, to whoever wants them now.
    void flushKept() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!kept.empty() && wanted()) {
            const int signal = kept.front();
            kept.pop_front();
            lock.unlock();
            give(signal, true);
            lock.lock();
        }
    }

    // On loop 0: the oldest watch acts on the signal; without one the oldest
    // wait gets it; without either it is kept (in front when it came from
    // there).
    void give(int signal, bool wasKept) {
        std::unique_lock<std::mutex> lock(mutex);
        if (watches.empty()) {
            if (!waits.empty()) {
                waits.front()->got = signal;
                waits.pop_front();
                changed.notify_all();
            } else if (wasKept) {
                kept.push_front(signal);
            } else {
                kept.push_back(signal);
            }
            return;
        }
        const std::shared_ptr<Watcher> w = watches.front();
        const bool drain = signal == SIGTERM && !w->draining && w->drainFor > std::chrono::milliseconds(0);
        if (!drain) watches.erase(watches.begin());  // its last action: the watch ends
        acting = w.get();
        actingThread = std::this_thread::get_id();
        lock.unlock();

        const StopSignals::Action action = drain ? StopSignals::Action::Drain : StopSignals::Action::Stop;
        if (w->told) guarded([&] { w->told(signal, action); });
        lock.lock();
        if (!w->removed) {  // not destroyed by told: a destructor elsewhere waits for us
            lock.unlock();
            guarded([&] {
                if (drain)
                    w->server.drain(w->drainFor);
                else
                    w->server.stop();
            });
            w->draining = w->draining || drain;
            lock.lock();
        }
        acting = nullptr;
        changed.notify_all();
    }

    // What a callback throws on loop 0 goes to the log, not out of the loop.
    template <typename F>
    static void guarded(F f) {
        try {
            f();
        } catch (const std::exception& e) {
            logLine(std::string("vellitor: StopSignals: ") + e.what());
        } catch (...) {
            logLine("vellitor: StopSignals: a watch's callback threw");
        }
    }

    // On loop 0: the set's wait ends; `closed` once no handler of ours is
    // left to run.
    void close() {
        closeAsked = true;
        if (armed)
            set->cancel();  // its handler sets `closed`
        else
            closed.set_value();
    }
};

}  // namespace

struct StopSignals::Impl {
    std::shared_ptr<reactor::Reactor> reactor;
    std::shared_ptr<State> state;
    struct sigaction previous[2];    // before the set
    void (*installed)(int) = nullptr;  // the set's handler

    // Back to what the signals did before, where the set was the last to
    // catch them (Boost.Asio puts the default action back then).
    void restore() {
        for (std::size_t i = 0; i < 2; i++) {
            struct sigaction now {};
            if (sigaction(kSignals[i], nullptr, &now) != 0) continue;
            if ((now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_DFL &&
                previous[i].sa_handler != installed)
                sigaction(kSignals[i], &previous[i], nullptr);
        }
    }
};

StopSignals::StopSignals() : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    impl.reactor = reactor::acquire();
    impl.state = std::make_shared<State>(impl.reactor->context(0));
    for (std::size_t i = 0; i < 2; i++) sigaction(kSignals[i], nullptr, &impl.previous[i]);
    impl.state->set = std::make_unique<asio::signal_set>(impl.state->loop);
    for (const int s : kSignals) {
        boost::system::error_code ec;
        impl.state->set->add(s, ec);
        if (ec) {
            impl.state->set.reset();
            impl.restore();
            throw Error(ErrorCode::Io, std::string("StopSignals: cannot catch ") + (s == SIGINT ? "SIGINT" : "SIGTERM") + ": " + ec.message());
        }
        // Interrupted reads and writes go on rather than fail with EINTR.
        struct sigaction now {};
        if (sigaction(s, nullptr, &now) == 0) {
            impl.installed = now.sa_handler;
            if ((now.sa_flags & SA_RESTART) == 0) {
                now.sa_flags |= SA_RESTART;
                sigaction(s, &now, nullptr);
            }
        }
    }
}

StopSignals::~StopSignals() {
    const std::shared_ptr<State> s = impl_->state;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->closing = true;
        s->kept.clear();
    }
    if (s->loop.get_executor().running_in_this_thread()) {
        // On loop 0 itself: nothing of ours runs meanwhile, and a handler
        // still due finds `closing` and leaves the set alone.
        s->close();
    } else {
        std::future<void> closed = s->closed.get_future();
        asio::post(s->loop, [s] { s->close(); });
        closed.wait();
    }
    s->set.reset();
    impl_->restore();
}

int StopSignals::wait(std::chrono::milliseconds timeout) {
    if (reactor::onLoop())
        throw Error(ErrorCode::InvalidArgument,
                    "StopSignals::wait: called on an event loop's thread, which it would stall");
    const std::shared_ptr<State>& s = impl_->state;
    Waiter me;
    std::unique_lock<std::mutex> lock(s->mutex);
    if (!s->kept.empty()) {
        const int signal = s->kept.front();
        s->kept.pop_front();
        return signal;
    }
    if (timeout <= std::chrono::milliseconds(0)) {
        // Only what the loop has taken already; a signal still in the set
        // waits for a wait with time for the loop to hand it over.
        return 0;
    }
    s->waits.push_back(&me);
    lock.unlock();
    asio::post(s->loop, [s] { State::pump(s); });
    lock.lock();
    const auto came = [&] { return me.got != 0; };
    if (timeout >= std::chrono::hours(24 * 365))
        s->changed.wait(lock, came);
    else
        s->changed.wait_until(lock, std::chrono::steady_clock::now() + timeout, came);
    if (me.got == 0) s->waits.erase(std::find(s->waits.begin(), s->waits.end(), &me));
    return me.got;
}

struct StopSignals::Watch::Impl {
    std::shared_ptr<reactor::Reactor> reactor;
    std::shared_ptr<State> state;
    std::shared_ptr<Watcher> watcher;
};

StopSignals::Watch StopSignals::watch(Server& server, std::chrono::milliseconds drainFor,
                                      std::function<void(int, Action)> told) {
    Watch w;
    w.impl_ = std::make_unique<Watch::Impl>();
    w.impl_->reactor = impl_->reactor;
    w.impl_->state = impl_->state;
    w.impl_->watcher = std::make_shared<Watcher>(server, drainFor, std::move(told));
    const std::shared_ptr<State>& s = impl_->state;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->watches.push_back(w.impl_->watcher);
    }
    asio::post(s->loop, [s] {
        s->flushKept();
        State::pump(s);
    });
    return w;
}

StopSignals::Watch::Watch() = default;
StopSignals::Watch::Watch(Watch&&) noexcept = default;

StopSignals::Watch::~Watch() {
    if (!impl_) return;  // moved from
    State& s = *impl_->state;
    const Watcher* w = impl_->watcher.get();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.watches.erase(std::remove(s.watches.begin(), s.watches.end(), impl_->watcher), s.watches.end());
    impl_->watcher->removed = true;
    // An action of this watch in progress on loop 0 ends first, unless it is
    // the one destroying the watch (from told).
    s.changed.wait(lock, [&] { return s.acting != w || s.actingThread == std::this_thread::get_id(); });
}

}  // namespace vellitor
