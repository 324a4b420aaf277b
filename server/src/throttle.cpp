/*
 * Turns bursts of repeated events into counts, with a window per cause that opens with a line
 * written at once and closes only after a stretch in which nothing was counted. Windows move on
 * only when note() or a flush runs, so the caller must flush by due() for a count to be written on
 * time.
 */
#include "throttle.h"

namespace vellitor {

// A cause whose second is over writes what it counted and starts another
// second; one that counted nothing goes quiet.
void LogThrottle::settle(const std::string& name, Cause& c, Clock::time_point now, bool all) {
    if (!c.open || (now < c.until && !all)) return;
    if (c.count == 0) {
        c.open = false;
        return;
    }
    write_(name, c.count, c.detail);
    c.count = 0;
    c.detail.clear();
    c.until = now + every_;
}

void LogThrottle::note(const std::string& cause, const std::string& detail) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = now_();
    Cause& c = causes_[cause];
    // Settling first writes an expired second's count before this event is added to the next one.
    settle(cause, c, now);
    if (!c.open) {
        write_(cause, 1, detail);
        c.open = true;
        c.until = now + every_;
        return;
    }
    c.count++;
    c.detail = detail;
}

void LogThrottle::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = now_();
    for (auto& [name, c] : causes_) settle(name, c, now);
}

void LogThrottle::flushAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = now_();
    for (auto& [name, c] : causes_) settle(name, c, now, true);
}

LogThrottle::Clock::time_point LogThrottle::due() const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto at = Clock::time_point::max();
    for (const auto& [name, c] : causes_)
        if (c.open && c.count > 0 && c.until < at) at = c.until;
    return at;
}

}  // namespace vellitor
