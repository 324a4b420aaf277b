// The server library's one runtime: who wakes whom.
//
// One event loop per core (a Boost.Asio io_context and the thread that runs
// it), shared by every server and set of worlds in the process and running
// while any of them holds it. Everything that waits, waits here:
//
//   loop 0      the way in (listener and handshake gate), drain and log
//               deadlines, signals
//   every loop  games, each on a fiber of its own (Boost.Context) that gives
//               the loop up whenever its session waits for its socket or
//               a deadline; world clocks, as timers; the status port (on
//               the last loop)
//
// A session's blocking calls stay plain blocking code: wait() below is the
// one place they wait. On a fiber it parks the fiber and lets the loop run
// the others; on any other thread (Server::accept()'s caller, a socket pair
// in a test) that thread runs a small io_context of its own for the wait.
// The log writer is the one other thread, so that a blocked stderr stalls
// no loop.
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace vellitor::reactor {

using Clock = std::chrono::steady_clock;

class Reactor {
public:
    // The loops: VELLITOR_THREADS of them when the environment says so
    // (1..1024), else one per core. Throws Error(Io) when a thread cannot
    // start.
    Reactor();
    ~Reactor();  // stops every loop and waits for its thread
    Reactor(const Reactor&) = delete;
    Reactor& operator=(const Reactor&) = delete;

    std::size_t size() const { return loops_.size(); }
    boost::asio::io_context& context(std::size_t loop);
    // The loop that takes the next game: the one with the fewest.
    std::size_t leastBusy() const;
    // Loops handed out in turn, for things that are not games (worlds).
    std::size_t next();

    // Runs body on a new fiber of the least busy loop, with a stack of
    // stackSize bytes (a guard page below it). body must not throw: what it
    // throws ends the process, as it would end a thread. Throws Error(Io)
    // when no stack can be had.
    void spawn(std::function<void()> body, std::size_t stackSize);

    struct Loop;

private:
    std::vector<std::unique_ptr<Loop>> loops_;
    std::atomic<std::size_t> turn_{0};
};

// The process's loops, started by the first holder and stopped when the
// last one lets go. Each Server and each set of worlds holds them.
std::shared_ptr<Reactor> acquire();

// Waits until fd has one of the poll events asked (POLLIN or POLLOUT; 0 for
// a hang-up or an error alone) or the deadline passes: the events that came
// (at least those asked, or POLLHUP), 0 at the deadline. On a fiber the loop
// runs its other fibers meanwhile.
int wait(int fd, short events, Clock::time_point deadline);
// Before fd is closed: the wait's registration of it goes with it, since
// the number may come back as another socket.
void forget(int fd);
// True on a loop's thread (in a fiber or a handler): code that must not
// block a loop can tell.
bool onLoop();

}  // namespace vellitor::reactor
