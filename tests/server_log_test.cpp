// The library's log under a flood: what it writes stays within its rate,
// drop counts included, and every line given to it is either written or
// counted in a drop notice. stderr is a pipe that this process reads, so
// the writer is never held up by it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "vellitor/server.h"

namespace vs = vellitor;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kRate = 50, kBurst = 200;

// stderr onto a pipe, read by a thread of its own until stop().
class StderrCapture {
public:
    StderrCapture() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read_ = fds[0];
        saved_ = dup(STDERR_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        thread_ = std::thread([this] {
            char buf[65536];
            ssize_t n;
            while ((n = read(read_, buf, sizeof(buf))) > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                text_.append(buf, static_cast<std::size_t>(n));
            }
        });
    }
    ~StderrCapture() { stop(); }

    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

    // stderr back as it was; the reader ends at the pipe's end.
    std::string stop() {
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
            thread_.join();
            close(read_);
        }
        return text();
    }

private:
    int read_ = -1, saved_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::string text_;
};

// What the log wrote: the lines it was given, and its drop notices.
struct Output {
    std::uint64_t lines = 0, notices = 0, noticed = 0;  // noticed: the notices' counts summed
    std::vector<std::string> strays;                    // neither
};

// "vellitor: N log lines dropped in the last second" (or "N seconds"): N, or
// nothing when the line is not one of those.
std::optional<std::uint64_t> noticeCount(const std::string& line) {
    static const std::string head = "vellitor: ", middle = " log lines dropped in the last ";
    if (line.rfind(head, 0) != 0) return std::nullopt;
    std::size_t digits = head.size();
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) digits++;
    if (digits == head.size() || line.compare(digits, middle.size(), middle) != 0) return std::nullopt;
    const std::string span = line.substr(digits + middle.size());
    const bool seconds = span.size() > 8 && span.compare(span.size() - 8, 8, " seconds") == 0 &&
                         span.find_first_not_of("0123456789") == span.size() - 8;
    if (span != "second" && !seconds) return std::nullopt;
    return std::stoull(line.substr(head.size(), digits - head.size()));
}

Output parse(const std::string& text, const std::string& linePrefix) {
    Output out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(linePrefix, 0) == 0) {
            out.lines++;
        } else if (const auto n = noticeCount(line)) {
            out.notices++;
            out.noticed += *n;
        } else {
            out.strays.push_back(line);
        }
    }
    return out;
}

}  // namespace

TEST(ServerLog, AFloodFromManyThreadsIsWrittenWithinTheRate) {
    StderrCapture capture;
    const vs::LogStats before = vs::logStats();
    constexpr int kThreads = 4;
    constexpr auto kFlood = std::chrono::milliseconds(2500);
    std::atomic<std::uint64_t> added{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            std::uint64_t mine = 0;
            while (Clock::now() - start < kFlood) {
                vs::logLine("flood " + std::to_string(t) + " " + std::to_string(mine));
                mine++;
            }
            added += mine;
        });
    for (auto& t : threads) t.join();
    // At exit a program flushes: the last count comes out with it.
    const bool flushed = vs::flushLog(std::chrono::seconds(5));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const vs::LogStats after = vs::logStats();
    const Output out = parse(capture.stop(), "flood ");

    ASSERT_TRUE(flushed);
    EXPECT_TRUE(out.strays.empty()) << out.strays.front();
    EXPECT_GT(added.load(), 10 * (kBurst + kRate * elapsed)) << "the flood was not one";
    // Nothing lost without a word, and the counters agree with what was written.
    EXPECT_EQ(out.lines + out.noticed, added.load());
    EXPECT_EQ(after.written - before.written, out.lines);
    EXPECT_EQ(after.dropped - before.dropped, out.noticed);
    // One notice a second at most, and the first may come at once and the
    // flush's ahead of its second.
    EXPECT_LE(out.notices, static_cast<std::uint64_t>(elapsed) + 2);
    EXPECT_GE(out.notices, 1u);
    // Notices are paid for from the rate: all that was written fits it.
    EXPECT_LE(static_cast<double>(out.lines + out.notices), kBurst + kRate * elapsed + 1)
        << out.lines << " lines and " << out.notices << " notices in " << elapsed << " s";
}

TEST(ServerLog, AFlushWritesTheCountThatWaitsForItsSecond) {
    StderrCapture capture;
    const std::uint64_t droppedBefore = vs::logStats().dropped;
    // The burst and more: the first drop's notice goes out at once.
    std::uint64_t added = 0;
    for (; added < 2 * kBurst; added++) vs::logLine("line " + std::to_string(added));
    ASSERT_TRUE(vtest::waitUntil([&] { return parse(capture.text(), "line ").notices == 1; },
                                 std::chrono::seconds(10)));
    // More dropped now: their notice is due a second after the first one, but
    // a flush does not wait for it.
    for (int i = 0; i < 1000; i++, added++) vs::logLine("line " + std::to_string(added));
    const bool flushed = vs::flushLog(std::chrono::milliseconds(700));
    const Output out = parse(capture.stop(), "line ");

    EXPECT_TRUE(flushed);
    // Two; three if this test was held up for a second and the writer's
    // second notice came in the middle of the drops.
    EXPECT_GE(out.notices, 2u);
    EXPECT_LE(out.notices, 3u);
    EXPECT_EQ(out.lines + out.noticed, added);
    EXPECT_EQ(vs::logStats().dropped - droppedBefore, out.noticed);
}
