// Game threads: a few threads that run many players' games, each game on a
// fiber (a stack of its own) that gives the thread up whenever its session
// waits for its socket or a deadline. One epoll a thread wakes for all of
// its fibers' sockets and timers together, so a thousand paced players cost
// a few dozen wake-ups a frame instead of a thousand.
//
// The blocking calls of a session stay as they are: net::wait() below is
// the one place they wait, and on a game thread it switches fibers instead
// of sleeping in poll.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vellitor::fiber {

using Clock = std::chrono::steady_clock;

// One thread and the fibers it runs. Owned by the thread that starts games
// on it (run()'s); start() and finish() may be called from any thread.
class Worker {
public:
    // Throws Error(Io) when the thread, its epoll or its waker cannot be made.
    explicit Worker(std::size_t stackSize);
    // Ends the thread once every fiber has ended (see finish()) and waits for it.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Runs body on a new fiber of this thread; body must not throw (what it
    // throws ends the process, as it would end a thread).
    void start(std::function<void()> body);
    // Fibers started and not yet ended.
    std::size_t fibers() const { return live_.load(std::memory_order_relaxed); }
    // The thread ends once its fibers have ended.
    void finish();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::atomic<std::size_t> live_{0};
    std::thread thread_;
};

// On a fiber: waits until fd has one of the poll events asked (0: only a
// hang-up or an error) or the deadline passes, letting the thread's other
// fibers run meanwhile. Returns the poll events that came (0 at the
// deadline), or -1 when the caller is not on a fiber and must poll itself.
int wait(int fd, short events, Clock::time_point deadline);
// Before fd is closed: the fiber's registration of it goes with it, and the
// number may come back as another socket.
void forget(int fd);

}  // namespace vellitor::fiber
