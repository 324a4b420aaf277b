// A log that says how often something happened rather than each time: a
// flood of the same event (clients turned away, players who never answered)
// writes at most one line a second per cause, with how many there were in
// that second and a detail of the last one (an address). The first event of
// a quiet cause is written at once, so that a single one is seen when it
// happens; the ones that follow within the second are counted and written
// when it is over (flush(), at the latest by due()).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace vellitor {

class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;
    // What a line says: the cause, how many in the second, the last detail.
    using Write =
        std::function<void(const std::string& cause, std::uint64_t count, const std::string& detail)>;

    // The clock is the caller's so that a test can step it.
    explicit LogThrottle(Write write, std::function<Clock::time_point()> now = &Clock::now,
                         Clock::duration every = std::chrono::seconds(1))
        : write_(std::move(write)), now_(std::move(now)), every_(every) {}

    // One event of `cause`. Thread-safe, as are the others; write is called
    // under the throttle's lock, so it must not call back.
    void note(const std::string& cause, const std::string& detail = {});
    // Writes the counts of the seconds that are over.
    void flush();
    // Writes every count now, its second over or not: for the last word of
    // a server that stops.
    void flushAll();
    // When the next count is due to be written (flush()); max() when none is.
    Clock::time_point due() const;

private:
    struct Cause {
        bool open = false;          // a line was written less than a second ago
        Clock::time_point until{};  // and this second ends then
        std::uint64_t count = 0;    // events since that line
        std::string detail;         // of the last of them
    };
    void settle(const std::string& name, Cause& c, Clock::time_point now, bool all = false);

    Write write_;
    std::function<Clock::time_point()> now_;
    Clock::duration every_;
    mutable std::mutex mutex_;
    std::map<std::string, Cause> causes_;
};

}  // namespace vellitor
