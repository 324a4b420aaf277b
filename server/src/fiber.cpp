#include "fiber.h"

#include <cxxabi.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <unistd.h>
#if !defined(__x86_64__)
#include <ucontext.h>
#endif

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <map>

#include "net.h"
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

namespace vellitor::fiber {

namespace {

// The C++ runtime keeps the exceptions being handled, and the count of those
// in flight, per thread. A fiber that waits inside a catch block must find
// its own again, not another fiber's: each fiber keeps a copy while it is
// switched out.
struct ExceptionState {
    void* caught = nullptr;
    unsigned int uncaught = 0;
};
ExceptionState& threadExceptions() { return *reinterpret_cast<ExceptionState*>(abi::__cxa_get_globals()); }

constexpr std::uint64_t kWakerTag = ~std::uint64_t(0);

[[noreturn]] void fail(const std::string& what, int err) {
    throw Error(ErrorCode::Io, what + ": " + std::strerror(err));
}

// Where a stack left off. Switching keeps what a function call must keep
// and nothing more: glibc's swapcontext also sets the signal mask, a system
// call at every switch, and these switch a few times a frame per player.
#if defined(__x86_64__)
extern "C" void vellitor_fiber_switch(void** save, void* to);
asm(R"(
    .text
    .globl vellitor_fiber_switch
    .type vellitor_fiber_switch, @function
vellitor_fiber_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size vellitor_fiber_switch, .-vellitor_fiber_switch
)");

struct Context {
    void* sp = nullptr;
};

// A stack that starts entry at its first switch.
void prepare(Context& c, char* low, std::size_t size, void (*entry)() noexcept) {
    auto* sp =
        reinterpret_cast<std::uint64_t*>(reinterpret_cast<std::uintptr_t>(low + size) & ~std::uintptr_t(15));
    *--sp = 0;  // entry's return address: it never returns
    *--sp = reinterpret_cast<std::uint64_t>(entry);
    for (int i = 0; i < 6; i++) *--sp = 0;  // rbp, rbx, r12 to r15
    std::uint32_t csr = 0;
    std::uint16_t cw = 0;
    asm volatile("stmxcsr %0" : "=m"(csr));
    asm volatile("fnstcw %0" : "=m"(cw));
    *--sp = csr | (std::uint64_t(cw) << 32);
    c.sp = sp;
}

void swap(Context& from, Context& to) { vellitor_fiber_switch(&from.sp, to.sp); }
#else
struct Context {
    ucontext_t uc{};
};

void prepare(Context& c, char* low, std::size_t size, void (*entry)() noexcept) {
    if (getcontext(&c.uc) != 0) fail("getcontext", errno);
    c.uc.uc_stack.ss_sp = low;
    c.uc.uc_stack.ss_size = size;
    c.uc.uc_link = nullptr;
    makecontext(&c.uc, reinterpret_cast<void (*)()>(entry), 0);
}

void swap(Context& from, Context& to) { swapcontext(&from.uc, &to.uc); }
#endif

}  // namespace

struct Fiber {
    Context context;
    char* mapping = nullptr;  // the stack, with a guard page at its low end
    std::size_t mapped = 0;
    std::function<void()> body;
    std::uint32_t index = 0;
    bool waiting = false, ended = false;
    int got = 0;  // what ended the wait: poll events, 0 for the deadline
    // The descriptor registered with the epoll for it, one-shot: for which
    // events, and whether that has not fired yet. The generation tells an
    // event of an earlier registration (or fiber in this slot) from this one.
    int armed = -1;
    short armedEvents = 0;
    bool armLive = false;
    std::uint32_t generation = 0;
    bool timed = false;
    using Timers = std::multimap<Clock::time_point, Fiber*>;
    Timers::iterator timer;
    Timers::node_type spareTimer;  // its timer's node between waits: no allocation a wait
    ExceptionState exceptions;
    void* fakeStack = nullptr;  // AddressSanitizer's, while switched out

    ~Fiber() {
        if (mapping) munmap(mapping, mapped);
    }
};

namespace {
thread_local Worker::Impl* tWorker = nullptr;
void trampoline() noexcept;
}  // namespace

struct Worker::Impl {
    Impl(std::size_t stack, std::atomic<std::size_t>& live) : live(live) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        stackSize = (std::max<std::size_t>(stack, 16 * 1024) + page - 1) / page * page;
        guard = page;
        epoll = epoll_create1(EPOLL_CLOEXEC);
        if (epoll < 0) fail("epoll_create1", errno);
        try {
            waker = net::makeWaker();
        } catch (...) {
            net::closeFd(epoll);
            throw;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakerTag;
        if (epoll_ctl(epoll, EPOLL_CTL_ADD, waker, &ev) != 0) {
            const int err = errno;
            net::closeFd(epoll);
            net::closeFd(waker);
            fail("epoll_ctl", err);
        }
    }

    ~Impl() {
        net::closeFd(epoll);
        net::closeFd(waker);
    }

    std::atomic<std::size_t>& live;
    std::size_t stackSize = 0, guard = 0;
    int epoll = -1, waker = -1;

    std::mutex mutex;  // guards the two below, shared with start() and finish()
    std::vector<std::unique_ptr<Fiber>> incoming;
    bool finishing = false;

    // The worker thread's own, from here on.
    std::vector<std::unique_ptr<Fiber>> slots;  // by index; null where free
    std::vector<std::uint32_t> freeSlots;
    // Each slot's generations go on from fiber to fiber, so an event armed
    // for an earlier fiber is never taken for a later one's.
    std::vector<std::uint32_t> slotGeneration;
    std::deque<Fiber*> ready;
    Fiber::Timers timers;
    Context scheduler;
    Fiber* running = nullptr;
    const void* threadStack = nullptr;  // the thread's own stack, for AddressSanitizer
    std::size_t threadStackSize = 0;

    std::unique_ptr<Fiber> make(std::function<void()> body) {
        auto f = std::make_unique<Fiber>();
        f->mapped = stackSize + guard;
        void* m = mmap(nullptr, f->mapped, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (m == MAP_FAILED) fail("no stack for the game (mmap)", errno);
        f->mapping = static_cast<char*>(m);
        if (mprotect(f->mapping, guard, PROT_NONE) != 0) fail("mprotect", errno);
        prepare(f->context, f->mapping + guard, stackSize, trampoline);
        f->body = std::move(body);
        return f;
    }

    void adopt(std::unique_ptr<Fiber> f) {
        std::uint32_t index;
        if (freeSlots.empty()) {
            index = static_cast<std::uint32_t>(slots.size());
            slots.emplace_back();
            slotGeneration.push_back(0);
        } else {
            index = freeSlots.back();
            freeSlots.pop_back();
        }
        f->index = index;
        f->generation = slotGeneration[index];
        ready.push_back(f.get());
        slots[index] = std::move(f);
    }

    // Switches to f until it waits or ends.
    void resume(Fiber* f) {
        running = f;
        ExceptionState& ex = threadExceptions();
        const ExceptionState mine = ex;
        ex = f->exceptions;
#ifdef VELLITOR_FIBER_ASAN
        void* fake = nullptr;
        __sanitizer_start_switch_fiber(&fake, f->mapping + guard, stackSize);
#endif
        swap(scheduler, f->context);
#ifdef VELLITOR_FIBER_ASAN
        __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
        f->exceptions = ex;
        ex = mine;
        running = nullptr;
        if (f->ended) {
            const std::uint32_t index = f->index;
            slotGeneration[index] = f->generation + 1;
            slots[index].reset();
            freeSlots.push_back(index);
            live.fetch_sub(1, std::memory_order_relaxed);
        }
    }

    // On the fiber: back to the scheduler until resumed.
    void yield(Fiber* f) {
#ifdef VELLITOR_FIBER_ASAN
        __sanitizer_start_switch_fiber(f->ended ? nullptr : &f->fakeStack, threadStack, threadStackSize);
#endif
        swap(f->context, scheduler);
#ifdef VELLITOR_FIBER_ASAN
        __sanitizer_finish_switch_fiber(f->fakeStack, &threadStack, &threadStackSize);
#endif
    }

    int wait(Fiber* f, int fd, short events, Clock::time_point deadline) {
        // A registration that has not fired yet still holds: a fiber that
        // sleeps through its slot frame after frame asks for the same.
        if (fd >= 0 && !(f->armLive && f->armed == fd && f->armedEvents == events)) {
            f->generation++;
            epoll_event ev{};
            ev.events =
                EPOLLONESHOT | ((events & POLLIN) ? EPOLLIN : 0u) | ((events & POLLOUT) ? EPOLLOUT : 0u);
            ev.data.u64 = (std::uint64_t(f->index) << 32) | f->generation;
            // One-shot, so that bytes nobody waits for wake nobody.
            int op = f->armed == fd ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
            if (epoll_ctl(epoll, op, fd, &ev) != 0) {
                // The descriptor was closed and its number reused since, or
                // it is registered already.
                op = errno == ENOENT ? EPOLL_CTL_ADD : errno == EEXIST ? EPOLL_CTL_MOD : -1;
                if (op < 0 || epoll_ctl(epoll, op, fd, &ev) != 0) return -1;
            }
            f->armed = fd;
            f->armedEvents = events;
            f->armLive = true;
        }
        if (deadline != Clock::time_point::max()) {
            if (f->spareTimer) {
                f->spareTimer.key() = deadline;
                f->timer = timers.insert(std::move(f->spareTimer));
            } else {
                f->timer = timers.emplace(deadline, f);
            }
            f->timed = true;
        }
        f->waiting = true;
        f->got = 0;
        yield(f);
        return f->got;
    }

    void wakeUp(Fiber* f, int got) {
        f->waiting = false;
        f->got = got;
        if (f->timed) {
            f->spareTimer = timers.extract(f->timer);
            f->timed = false;
        }
        ready.push_back(f);
    }

    bool takeIncoming() {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& f : incoming) adopt(std::move(f));
        incoming.clear();
        return finishing;
    }

    void loop() {
        tWorker = this;
        std::vector<epoll_event> events(256);
        for (;;) {
            const bool finish = takeIncoming();
            while (!ready.empty()) {
                Fiber* f = ready.front();
                ready.pop_front();
                resume(f);
            }
            // Every fiber started has ended (start() counts one before it
            // hands it over).
            if (finish && live.load(std::memory_order_relaxed) == 0) break;
            // Whole milliseconds, rounded up: a wake-up up to a millisecond
            // late takes every fiber due in that millisecond together.
            int timeout = -1;
            if (!timers.empty()) {
                const auto left = timers.begin()->first - Clock::now();
                if (left <= Clock::duration::zero())
                    timeout = 0;
                else
                    timeout = static_cast<int>(std::min<long long>(
                        INT_MAX, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
            }
            const int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), timeout);
            for (int i = 0; i < n; i++) {
                const std::uint64_t tag = events[i].data.u64;
                if (tag == kWakerTag) {
                    net::drain(waker);
                    continue;
                }
                const std::uint32_t index = static_cast<std::uint32_t>(tag >> 32);
                if (index >= slots.size()) continue;
                Fiber* f = slots[index].get();
                if (!f || f->generation != static_cast<std::uint32_t>(tag)) continue;
                f->armLive = false;
                if (!f->waiting) continue;
                wakeUp(f, static_cast<int>(events[i].events & (EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP)));
            }
            const auto now = Clock::now();
            while (!timers.empty() && timers.begin()->first <= now) {
                Fiber* f = timers.begin()->second;
                f->spareTimer = timers.extract(timers.begin());
                f->timed = false;
                wakeUp(f, 0);
            }
        }
        tWorker = nullptr;
    }
};

namespace {

// A fiber's first and only frame: nothing may unwind past it.
void trampoline() noexcept {
    Worker::Impl* w = tWorker;
    Fiber* f = w->running;
#ifdef VELLITOR_FIBER_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &w->threadStack, &w->threadStackSize);
#endif
    f->body();
    f->body = nullptr;
    f->ended = true;
    w->yield(f);  // never resumed
}

}  // namespace

Worker::Worker(std::size_t stackSize) : impl_(std::make_unique<Impl>(stackSize, live_)) {
    try {
        thread_ = std::thread([impl = impl_.get()] { impl->loop(); });
    } catch (const std::system_error& e) {
        throw Error(ErrorCode::Io, std::string("no game thread: ") + e.what());
    }
}

Worker::~Worker() {
    finish();
    if (thread_.joinable()) thread_.join();
}

void Worker::start(std::function<void()> body) {
    auto f = impl_->make(std::move(body));
    live_.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->incoming.push_back(std::move(f));
    }
    net::wake(impl_->waker);
}

void Worker::finish() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->finishing = true;
    }
    net::wake(impl_->waker);
}

void forget(int fd) {
    Worker::Impl* w = tWorker;
    if (!w || !w->running || w->running->armed != fd) return;
    w->running->armed = -1;
    w->running->armLive = false;
}

int wait(int fd, short events, Clock::time_point deadline) {
    Worker::Impl* w = tWorker;
    if (!w || !w->running) return -1;
    return w->wait(w->running, fd, events, deadline);
}

}  // namespace vellitor::fiber
