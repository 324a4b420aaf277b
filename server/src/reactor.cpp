#include "reactor.h"

#include <cxxabi.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "vellitor/server.h"

#if defined(__SANITIZE_ADDRESS__)
#define VELLITOR_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELLITOR_FIBER_ASAN 1
#endif
#endif
#ifdef VELLITOR_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace vellitor::reactor {

namespace asio = boost::asio;
namespace ctx = boost::context;

namespace {

// Boost.Context switches stacks, not the C++ runtime's per-thread list of
// exceptions being handled: a fiber that waits inside a catch block must
// find its own again, not another fiber's (without this, games on one loop
// that rethrow from their catch blocks in turn rethrow each other's:
// GameThreads.AGameThatWaitsInACatchBlockRethrowsItsOwnException).
struct ExceptionState {
    void* caught = nullptr;
    unsigned int uncaught = 0;
};
ExceptionState& threadExceptions() { return *reinterpret_cast<ExceptionState*>(abi::__cxa_get_globals()); }

// What one wait needs: a timer, and a watch on the one descriptor waited on.
struct Waiter {
    explicit Waiter(asio::io_context& c) : timer(c) {}
    ~Waiter() { release(); }

    asio::steady_timer timer;
    std::unique_ptr<asio::posix::stream_descriptor> watch;
    int watchFd = -1;
    int outstanding = 0;  // operations whose handlers have not run yet
    bool fired = false;   // the first of them has come
    int got = 0;

    void release() {
        if (watch) watch->release();  // the descriptor stays open: it is the caller's
        watch.reset();
        watchFd = -1;
    }
};

}  // namespace

// A fiber's waits: its timer, and a watch on its one descriptor. When the
// timer comes first the watch's wait stays armed, so that the next wait for
// the same thing (a paced game sleeps through its slot frame after frame)
// costs no system call: asio arms each new wait with one.
struct FiberWait {
    explicit FiberWait(asio::io_context& c) : timer(c) {}
    asio::steady_timer timer;
    std::unique_ptr<asio::posix::stream_descriptor> watch;
    int watchFd = -1;
    int watchKind = -1;      // what the watch's armed wait is for; -1: none armed
    int handlers = 0;        // handlers still to run: the fiber is freed only at 0
    std::uint64_t turn = 0;  // the current wait's number, for the timer's handlers
    bool waiting = false;
    int waitKind = -1;  // what the current wait is for; -1: its deadline alone
    int asked = 0;
    int got = 0;

    void release() {
        if (watch) watch->release();  // its wait ends as cancelled; the descriptor stays open
        watch.reset();
        watchFd = -1;
        watchKind = -1;
    }
};

struct Fiber {
    explicit Fiber(asio::io_context& c) : wait(c) {}
    FiberWait wait;
    ctx::fiber self;  // the fiber, while it is switched out
    ctx::fiber loop;  // its loop, while it runs
    std::function<void()> body;
    Reactor::Loop* home = nullptr;
    bool ended = false;
    ExceptionState exceptions;
    const void* stackLow = nullptr;  // for AddressSanitizer
    std::size_t stackSize = 0;
    void* fakeStack = nullptr;  // AddressSanitizer's, while switched out
};

struct Reactor::Loop {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
    std::atomic<std::size_t> fibers{0};
    // The loop thread's own.
    Fiber* running = nullptr;
    const void* threadStack = nullptr;  // the thread's own stack, for AddressSanitizer
    std::size_t threadStackSize = 0;
};

namespace {

thread_local Reactor::Loop* tLoop = nullptr;

// A guarded stack from Boost.Context whose bounds the fiber keeps, to tell
// AddressSanitizer where it is switching to.
class Stack {
public:
    Stack(std::size_t size, Fiber* f) : inner_(size), fiber_(f) {}
    ctx::stack_context allocate() {
        ctx::stack_context sc = inner_.allocate();
        fiber_->stackLow = static_cast<char*>(sc.sp) - sc.size;
        fiber_->stackSize = sc.size;
        return sc;
    }
    void deallocate(ctx::stack_context& sc) noexcept { inner_.deallocate(sc); }

private:
    ctx::protected_fixedsize_stack inner_;
    Fiber* fiber_;
};

// Switches from the loop's thread stack to f until it parks or ends.
void resume(Reactor::Loop& loop, Fiber* f) {
    loop.running = f;
    ExceptionState& ex = threadExceptions();
    const ExceptionState mine = ex;
    ex = f->exceptions;
#ifdef VELLITOR_FIBER_ASAN
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, f->stackLow, f->stackSize);
#endif
    f->self = std::move(f->self).resume();
#ifdef VELLITOR_FIBER_ASAN
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
    f->exceptions = ex;
    ex = mine;
    loop.running = nullptr;
    if (f->ended) {
        loop.fibers.fetch_sub(1, std::memory_order_relaxed);
        f->wait.release();
        f->wait.timer.cancel();
        if (f->wait.handlers == 0) delete f;  // else the last handler frees it
    }
}

// A handler of f's has run: true when the fiber is gone (freed by the last).
bool handled(Fiber* f) {
    if (--f->wait.handlers == 0 && f->ended) {
        delete f;
        return true;
    }
    return f->ended;
}

// On the fiber: back to the loop until a handler resumes it.
void park(Fiber* f) {
    [[maybe_unused]] Reactor::Loop& loop = *f->home;
#ifdef VELLITOR_FIBER_ASAN
    __sanitizer_start_switch_fiber(&f->fakeStack, loop.threadStack, loop.threadStackSize);
#endif
    f->loop = std::move(f->loop).resume();
#ifdef VELLITOR_FIBER_ASAN
    __sanitizer_finish_switch_fiber(f->fakeStack, &loop.threadStack, &loop.threadStackSize);
#endif
}

std::size_t loopsWanted() {
    if (const char* v = std::getenv("VELLITOR_THREADS")) {
        char* end = nullptr;
        const long n = std::strtol(v, &end, 10);
        if (end != v && *end == '\0' && n >= 1 && n <= 1024) return static_cast<std::size_t>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// The calling thread's own io_context, for waits outside any fiber.
struct Local {
    asio::io_context context{1};
    Waiter waiter{context};
};
thread_local std::unique_ptr<Local> tLocal;

// The asio wait for poll events: readable, writable, or a hang-up or error alone.
int kindOf(short events) {
    return (events & POLLIN)    ? asio::posix::descriptor_base::wait_read
           : (events & POLLOUT) ? asio::posix::descriptor_base::wait_write
                                : asio::posix::descriptor_base::wait_error;
}

// Arms w for fd and the deadline; resumeWhenDone runs once both handlers
// have: the first to come decides what the wait got and cancels the other.
template <typename Done>
void arm(Waiter& w, asio::io_context& c, int fd, short events, Clock::time_point deadline, Done resumeWhenDone) {
    w.fired = false;
    w.got = 0;
    w.outstanding = 0;
    const int asked = events != 0 ? events : POLLHUP;
    if (fd >= 0) {
        if (w.watchFd != fd) {
            w.release();
            w.watch = std::make_unique<asio::posix::stream_descriptor>(c, fd);
            w.watchFd = fd;
        }
        const auto kind = static_cast<asio::posix::descriptor_base::wait_type>(kindOf(events));
        w.outstanding++;
        w.watch->async_wait(kind, [&w, asked, resumeWhenDone](const boost::system::error_code& ec) {
            if (!w.fired && ec != asio::error::operation_aborted) {
                w.fired = true;
                w.got = ec ? POLLERR : asked;
                w.timer.cancel();
            }
            if (--w.outstanding == 0) resumeWhenDone();
        });
    }
    if (deadline != Clock::time_point::max()) {
        w.timer.expires_at(deadline);
        w.outstanding++;
        w.timer.async_wait([&w, resumeWhenDone](const boost::system::error_code& ec) {
            if (!w.fired && ec != asio::error::operation_aborted) {
                w.fired = true;
                w.got = 0;
                if (w.watch) w.watch->cancel();
            }
            if (--w.outstanding == 0) resumeWhenDone();
        });
    }
}

}  // namespace

// On f, running on loop: parks it until fd has what it waits for or the
// deadline (rounded up to a whole millisecond) passes.
int fiberWait(Reactor::Loop& loop, Fiber* f, int fd, short events, Clock::time_point deadline) {
    FiberWait& w = f->wait;
    w.turn++;
    w.asked = events != 0 ? events : POLLHUP;
    w.got = 0;
    w.waitKind = -1;
    if (fd >= 0) {
        const int kind = kindOf(events);
        w.waitKind = kind;
        if (w.watchFd != fd) {
            w.release();
            w.watch = std::make_unique<asio::posix::stream_descriptor>(loop.context, fd);
            w.watchFd = fd;
        }
        if (w.watchKind != kind) {
            if (w.watchKind != -1) w.watch->cancel();  // armed for something else
            w.watchKind = kind;
            w.handlers++;
            w.watch->async_wait(static_cast<asio::posix::descriptor_base::wait_type>(kind),
                                [&loop, f, kind](const boost::system::error_code& ec) {
                                    if (handled(f) || ec == asio::error::operation_aborted) return;
                                    FiberWait& w = f->wait;
                                    if (w.watchKind == kind) w.watchKind = -1;
                                    // Fired while the fiber ran, or for a wait of
                                    // another kind: the next wait arms it anew.
                                    if (!w.waiting || w.waitKind != kind) return;
                                    w.waiting = false;
                                    w.got = ec ? POLLERR : w.asked;
                                    w.timer.cancel();
                                    resume(loop, f);
                                });
        }
    }
    if (deadline != Clock::time_point::max()) {
        // Whole milliseconds, rounded up: a wake-up up to a millisecond late
        // takes every fiber due in that millisecond together.
        w.timer.expires_at(
            Clock::time_point(std::chrono::ceil<std::chrono::milliseconds>(deadline.time_since_epoch())));
        w.handlers++;
        w.timer.async_wait([&loop, f, turn = w.turn](const boost::system::error_code& ec) {
            if (handled(f) || ec) return;
            FiberWait& w = f->wait;
            if (!w.waiting || w.turn != turn) return;  // a wait that has ended already
            w.waiting = false;
            w.got = 0;
            resume(loop, f);
        });
    }
    w.waiting = true;
    park(f);
    return w.got;
}

Reactor::Reactor() {
    const std::size_t n = loopsWanted();
    for (std::size_t i = 0; i < n; i++) loops_.push_back(std::make_unique<Loop>());
    for (std::size_t i = 0; i < n; i++) {
        Loop* loop = loops_[i].get();
        try {
            loop->thread = std::thread([loop, i] {
                const std::string name = "vellitor-loop" + std::to_string(i);
                pthread_setname_np(pthread_self(), name.c_str());
                tLoop = loop;
                loop->context.run();
                tLoop = nullptr;
            });
        } catch (const std::system_error& e) {
            for (auto& l : loops_) {
                l->work.reset();
                l->context.stop();
                if (l->thread.joinable()) l->thread.join();
            }
            throw Error(ErrorCode::Io, std::string("no thread for an event loop: ") + e.what());
        }
    }
}

Reactor::~Reactor() {
    for (auto& l : loops_) {
        l->work.reset();
        l->context.stop();
    }
    if (onLoop()) {
        // Let go of from one of its own loops (the last holder ended in a
        // handler or a game): another thread waits for them.
        std::thread([loops = std::move(loops_)]() mutable {
            for (auto& l : loops) l->thread.join();
        }).detach();
        return;
    }
    for (auto& l : loops_) l->thread.join();
}

asio::io_context& Reactor::context(std::size_t loop) { return loops_.at(loop)->context; }

std::size_t Reactor::leastBusy() const {
    std::size_t best = 0;
    for (std::size_t i = 1; i < loops_.size(); i++)
        if (loops_[i]->fibers.load(std::memory_order_relaxed) < loops_[best]->fibers.load(std::memory_order_relaxed))
            best = i;
    return best;
}

std::size_t Reactor::next() { return turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size(); }

void Reactor::spawn(std::function<void()> body, std::size_t stackSize) {
    Loop& loop = *loops_[leastBusy()];
    auto f = std::make_unique<Fiber>(loop.context);
    f->home = &loop;
    f->body = std::move(body);
    Fiber* raw = f.get();
    try {
        f->self = ctx::fiber(std::allocator_arg, Stack(stackSize, raw), [raw](ctx::fiber&& back) {
            raw->loop = std::move(back);
#ifdef VELLITOR_FIBER_ASAN
            __sanitizer_finish_switch_fiber(nullptr, &raw->home->threadStack, &raw->home->threadStackSize);
#endif
            raw->body();
            raw->body = nullptr;
            raw->ended = true;
#ifdef VELLITOR_FIBER_ASAN
            __sanitizer_start_switch_fiber(nullptr, raw->home->threadStack, raw->home->threadStackSize);
#endif
            return std::move(raw->loop);
        });
    } catch (const std::exception& e) {
        throw Error(ErrorCode::Io, std::string("no stack for the game: ") + e.what());
    }
    loop.fibers.fetch_add(1, std::memory_order_relaxed);
    f.release();
    asio::post(loop.context, [&loop, raw] { resume(loop, raw); });
}

std::shared_ptr<Reactor> acquire() {
    static std::mutex mutex;
    static std::weak_ptr<Reactor> current;
    std::lock_guard<std::mutex> lock(mutex);
    std::shared_ptr<Reactor> r = current.lock();
    if (!r) {
        r = std::make_shared<Reactor>();
        current = r;
    }
    return r;
}

bool onLoop() { return tLoop != nullptr; }

int wait(int fd, short events, Clock::time_point deadline) {
    if (Clock::now() >= deadline) return 0;
    if (fd < 0 && deadline == Clock::time_point::max()) return 0;  // nothing could end it

    if (Reactor::Loop* loop = tLoop; loop && loop->running) return fiberWait(*loop, loop->running, fd, events, deadline);

    // Not on a fiber: this thread runs a loop of its own for the wait, and
    // keeps no registration past it (the descriptor may be closed by
    // another thread).
    if (!tLocal) tLocal = std::make_unique<Local>();
    Local& local = *tLocal;
    bool done = false;
    arm(local.waiter, local.context, fd, events, deadline, [&done] { done = true; });
    local.context.restart();
    while (!done) local.context.run_one();
    local.waiter.release();
    return local.waiter.got;
}

void forget(int fd) {
    if (Reactor::Loop* loop = tLoop; loop && loop->running && loop->running->wait.watchFd == fd)
        loop->running->wait.release();
}

}  // namespace vellitor::reactor
