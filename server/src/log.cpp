// The library's log: lines go to a bounded queue and one writer thread puts
// them on stderr. A caller never waits for the terminal or pipe behind
// stderr: when the queue is full, or lines come faster than the rate allows,
// they are dropped and counted, and the writer says how many before its next
// line. Only the writer ever blocks on a stderr that nobody reads.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "vellitor/server.h"

namespace vellitor {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kQueueLines = 256;
constexpr double kLinesPerSecond = 50, kBurst = 200;

class Log {
public:
    void add(std::string_view line) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto now = Clock::now();
            tokens_ = std::min(
                kBurst, tokens_ + kLinesPerSecond * std::chrono::duration<double>(now - refill_).count());
            refill_ = now;
            if (tokens_ < 1 || queue_.size() >= kQueueLines) {
                dropped_++;
                droppedUnsaid_++;
                if (started_) wake_.notify_one();
                return;
            }
            tokens_ -= 1;
            queue_.emplace_back(line);
            queue_.back() += '\n';
            if (!started_) {
                started_ = true;
                // Never joined: the log lives as long as the process, and a
                // writer stuck on a full pipe must not hold up exit.
                std::thread([this] { write(); }).detach();
            }
        }
        wake_.notify_one();
    }

    LogStats stats() {
        std::lock_guard<std::mutex> lock(mutex_);
        return {written_, dropped_};
    }

    bool flush(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return idle_.wait_for(lock, timeout,
                              [&] { return queue_.empty() && !writing_ && droppedUnsaid_ == 0; });
    }

private:
    void write() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !queue_.empty() || droppedUnsaid_ > 0; });
            std::string text;
            if (droppedUnsaid_ > 0) {
                text = "vellitor: " + std::to_string(droppedUnsaid_) + " log lines dropped\n";
                droppedUnsaid_ = 0;
            }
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
            if (queue_.empty() && droppedUnsaid_ == 0) idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<std::string> queue_;
    bool started_ = false, writing_ = false;
    double tokens_ = kBurst;
    Clock::time_point refill_ = Clock::now();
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
