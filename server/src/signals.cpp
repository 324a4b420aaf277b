#include "vellitor/signals.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "vellitor/server.h"

namespace vellitor {

namespace {

sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Threads of this process, from /proc; 0 when it cannot tell.
int threadCount() {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return 0;
    int n = 0;
    while (const dirent* e = readdir(dir))
        if (e->d_name[0] != '.') n++;
    closedir(dir);
    return n;
}

[[noreturn]] void ioFailure(const std::string& what) {
    throw Error(ErrorCode::Io, "StopSignals: " + what + ": " + std::strerror(errno));
}

}  // namespace

struct StopSignals::Impl {
    int fd = -1;  // signalfd of SIGINT and SIGTERM
    sigset_t oldMask;

    // A signal's number, 0 at the time-out or when cancelFd is readable.
    int waitOr(int cancelFd, std::chrono::milliseconds timeout) {
        const bool forever = timeout >= std::chrono::hours(24 * 365);
        const auto deadline =
            std::chrono::steady_clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
        for (;;) {
            int ms = -1;
            if (!forever) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                ms = static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), 1 << 30)));
            }
            pollfd p[2] = {{fd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
            const int r = poll(p, cancelFd >= 0 ? 2 : 1, ms);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) ioFailure("poll");
            if (cancelFd >= 0 && (p[1].revents & POLLIN) != 0) return 0;
            if ((p[0].revents & POLLIN) != 0) {
                signalfd_siginfo info{};
                const ssize_t n = read(fd, &info, sizeof(info));
                if (n == static_cast<ssize_t>(sizeof(info))) return static_cast<int>(info.ssi_signo);
                if (n < 0 && errno != EAGAIN && errno != EINTR) ioFailure("read");
                continue;  // another wait took it
            }
            if (r == 0) return 0;
        }
    }
};

StopSignals::StopSignals() : impl_(std::make_unique<Impl>()) {
    const int threads = threadCount();
    if (threads > 1)
        throw Error(ErrorCode::InvalidArgument,
                    "StopSignals: made while " + std::to_string(threads - 1) +
                        " other threads run, which would take SIGINT and SIGTERM themselves; make it "
                        "first in main()");
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    const sigset_t set = stopSet();
    pthread_sigmask(SIG_BLOCK, &set, &impl_->oldMask);
    impl_->fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (impl_->fd < 0) {
        pthread_sigmask(SIG_SETMASK, &impl_->oldMask, nullptr);
        ioFailure("signalfd");
    }
}

StopSignals::~StopSignals() {
    close(impl_->fd);
    pthread_sigmask(SIG_SETMASK, &impl_->oldMask, nullptr);
}

int StopSignals::wait(std::chrono::milliseconds timeout) { return impl_->waitOr(-1, timeout); }

StopSignals::Watch StopSignals::watch(Server& server, std::chrono::milliseconds drainFor,
                                      std::function<void(int, Action)> told) {
    Watch w;
    w.cancel_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w.cancel_ < 0) ioFailure("eventfd");
    Impl* impl = impl_.get();
    const int cancel = w.cancel_;
    w.thread_ = std::thread([impl, cancel, &server, drainFor, told = std::move(told)] {
        bool draining = false;
        for (;;) {
            int sig = 0;
            try {
                sig = impl->waitOr(cancel, std::chrono::milliseconds::max());
            } catch (const Error& e) {
                logLine(e.what());
                return;
            }
            if (sig == 0) return;  // the watch ends
            if (sig == SIGTERM && !draining && drainFor > std::chrono::milliseconds(0)) {
                draining = true;
                if (told) told(sig, Action::Drain);
                server.drain(drainFor);
                continue;
            }
            if (told) told(sig, Action::Stop);
            server.stop();
            return;
        }
    });
    return w;
}

StopSignals::Watch::Watch(Watch&& o) noexcept : cancel_(o.cancel_), thread_(std::move(o.thread_)) {
    o.cancel_ = -1;
}

StopSignals::Watch::~Watch() {
    if (cancel_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(cancel_, &one, sizeof(one));
    if (thread_.joinable()) thread_.join();
    close(cancel_);
}

}  // namespace vellitor
