// The library's log, which the default error handler uses and a game may
// use too: one line (without its newline) is queued and written to stderr by
// a thread of its own, so the caller never waits for stderr. Lines beyond a
// bounded queue, or beyond about 50 a second, are dropped and counted, and
// the log says how many in one line at most once a second; that line counts
// against the same 50 a second, so no input drives the log faster.
// None of these three throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace vellitor {

void logLine(std::string_view line);

struct LogStats {
    std::uint64_t written = 0, dropped = 0;
};
LogStats logStats();

// Waits until the queued lines, and the count of lines dropped since the last
// such count, are written, at most timeout; false if not. The count goes out
// at once rather than at its second.
bool flushLog(std::chrono::milliseconds timeout);

}  // namespace vellitor
