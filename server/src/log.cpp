// The library's log: lines go to a bounded queue and one writer thread puts
// them on stderr. A caller never waits for the terminal or pipe behind
// stderr: when the queue is full, or lines come faster than the rate allows,
// they are dropped and counted. The writer says how many in one line at most
// once a second, and that line is paid for from the same rate as the others,
// so whatever comes in, no more than the rate (and its burst) goes out. Only
// the writer ever blocks on a stderr that nobody reads.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "vellitor/log.h"

namespace vellitor {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kQueueLines = 256;
constexpr double kLinesPerSecond = 50, kBurst = 200;
constexpr auto kNoticeEvery = std::chrono::seconds(1);

class Log {
public:
    void add(std::string_view line) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto now = Clock::now();
            refill(now);
            if (tokens_ < 1 || queue_.size() >= kQueueLines) {
                dropped_++;
                // The first drop since the last notice tells the writer when
                // its next notice is due; the ones after it only count.
                if (droppedUnsaid_++ == 0) {
                    firstUnsaid_ = now;
                    if (started_) wake_.notify_one();
                }
                return;
            }
            tokens_ -= 1;
            queue_.emplace_back(line);
            queue_.back() += '\n';
            if (!started_) {
                started_ = true;
                // Never joined: the log lives as long as the process, and a
                // writer stuck on a full pipe must not hold up exit.
                std::thread([this] {
                    pthread_setname_np(pthread_self(), "vellitor-log");
                    write();
                }).detach();
            }
        }
        wake_.notify_one();
    }

    LogStats stats() {
        std::lock_guard<std::mutex> lock(mutex_);
        return {written_, dropped_};
    }

    // A flush does not wait for the notice's second: while one waits, the
    // writer says what was dropped at once, so that a program about to exit
    // gets its last count out.
    bool flush(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        flushing_++;
        wake_.notify_one();
        const bool done = idle_.wait_for(lock, timeout, [&] { return idle(); });
        flushing_--;
        return done;
    }

private:
    bool idle() const { return queue_.empty() && !writing_ && droppedUnsaid_ == 0; }

    void refill(Clock::time_point now) {
        tokens_ = std::min(kBurst,
                           tokens_ + kLinesPerSecond * std::chrono::duration<double>(now - refill_).count());
        refill_ = now;
    }

    Clock::time_point noticeDue() const { return lastNotice_ + kNoticeEvery; }

    std::string notice(Clock::time_point now) {
        // The drops it counts came since the first one after the last
        // notice: within about the last second, unless the writer was held
        // up by stderr.
        const double span = std::chrono::duration<double>(now - firstUnsaid_).count();
        const auto seconds = std::max<long long>(1, std::llround(span));
        std::string text = "vellitor: " + std::to_string(droppedUnsaid_) + " log lines dropped in the last " +
                           (seconds == 1 ? std::string("second") : std::to_string(seconds) + " seconds") +
                           "\n";
        droppedUnsaid_ = 0;
        lastNotice_ = now;
        // Paid for like any line, even into debt: the lines after it wait.
        refill(now);
        tokens_ -= 1;
        return text;
    }

    void write() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            auto now = Clock::now();
            const bool noticeNow = droppedUnsaid_ > 0 && (now >= noticeDue() || flushing_ > 0);
            if (queue_.empty() && !noticeNow) {
                if (droppedUnsaid_ > 0)
                    wake_.wait_until(lock, noticeDue());
                else
                    wake_.wait(lock);
                continue;
            }
            std::string text;
            if (noticeNow) text = notice(now);
            std::size_t lines = 0;
            while (!queue_.empty() && text.size() < 16384) {
                text += queue_.front();
                queue_.pop_front();
                lines++;
            }
            writing_ = true;
            lock.unlock();
            const char* p = text.data();
            std::size_t n = text.size();
            while (n > 0) {
                ssize_t w = ::write(STDERR_FILENO, p, n);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) break;  // stderr is closed: the lines are lost
                p += w;
                n -= static_cast<std::size_t>(w);
            }
            lock.lock();
            writing_ = false;
            written_ += lines;
            if (idle()) idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<std::string> queue_;
    bool started_ = false, writing_ = false;
    int flushing_ = 0;
    double tokens_ = kBurst;
    Clock::time_point refill_ = Clock::now();
    // The first notice may go out at once.
    Clock::time_point lastNotice_ = Clock::now() - kNoticeEvery, firstUnsaid_;
    std::uint64_t written_ = 0, dropped_ = 0, droppedUnsaid_ = 0;
};

// Made once and never destroyed: the writer thread may still use it at exit.
Log& theLog() {
    static Log* log = new Log;
    return *log;
}

}  // namespace

void logLine(std::string_view line) { theLog().add(line); }
LogStats logStats() { return theLog().stats(); }
bool flushLog(std::chrono::milliseconds timeout) { return theLog().flush(timeout); }

}  // namespace vellitor
