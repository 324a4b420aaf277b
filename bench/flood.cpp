// vellitor_bench flood: what an attacker can make of the server's log and of
// its health port.
//
// The log: lines given to logLine at a steady rate (as a crowd of joins or
// bad greetings would have the server log them) or as fast as four threads
// can, for a few seconds each; stderr is a pipe this program reads. Printed:
// lines written a second, drop notices among them, and whether the lines
// written plus the notices' counts make the lines given.
//
// The health port: a crowd of 1,000 connections that say nothing, or only
// the start of a request, re-opened as fast as they can be or each as soon
// as the port closes it; and checkers that connect and send GET /healthz,
// at once or a few milliseconds late. Printed: checks answered out of those
// made, and the median and slowest answer.
//
//   vellitor_bench flood [--quick]
//
// Each log workload runs in a child process of its own, so that each starts
// with the log as a fresh process has it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/net.h"
#include "kit/options.h"
#include "kit/stats.h"
#include "status_port.h"
#include "suites.h"
#include "vellitor/server.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- The log -------------------------------------------------------------

struct LogWorkload {
    const char* name;
    double perSecond;  // 0: as fast as four threads can
    double seconds;
};

void runLogWorkload(const LogWorkload& w) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    std::string text;
    std::mutex mutex;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
            std::lock_guard<std::mutex> lock(mutex);
            text.append(buf, static_cast<std::size_t>(n));
        }
    });
    const int saved = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);

    std::atomic<std::uint64_t> given{0};
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(w.seconds));
    if (w.perSecond > 0) {
        for (std::uint64_t i = 0;; i++) {
            const auto at = start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(static_cast<double>(i) / w.perSecond));
            if (at >= end) break;
            std::this_thread::sleep_until(at);
            vellitor::logLine("line " + std::to_string(i));
            given++;
        }
    } else {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++)
            threads.emplace_back([&] {
                std::uint64_t mine = 0;
                while (Clock::now() < end) {
                    vellitor::logLine("line " + std::to_string(mine));
                    mine++;
                }
                given += mine;
            });
        for (auto& t : threads) t.join();
    }
    const bool flushed = vellitor::flushLog(std::chrono::seconds(5));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    dup2(saved, STDERR_FILENO);
    close(saved);
    reader.join();
    close(fds[0]);

    // "vellitor: N log lines dropped ...": the log's notices; the rest are lines.
    std::istringstream in(text);
    std::string line;
    std::uint64_t lines = 0, notices = 0, noticed = 0;
    while (std::getline(in, line)) {
        unsigned long long n = 0;
        int end = 0;
        if (std::sscanf(line.c_str(), "vellitor: %llu log lines dropped%n", &n, &end) == 1 && end > 0) {
            notices++;
            noticed += n;
        } else {
            lines++;
        }
    }
    // Past the burst that a quiet log has saved up, the rate itself.
    const double total = static_cast<double>(lines + notices);
    std::printf("| %s | %llu | %.1f s | %llu | %llu | %.0f | %.0f | %s |\n", w.name,
                static_cast<unsigned long long>(given.load()), elapsed,
                static_cast<unsigned long long>(lines), static_cast<unsigned long long>(notices),
                total / elapsed, std::max(0.0, total - 200) / elapsed,
                flushed && lines + noticed == given.load() ? "yes" : "NO");
}

// ---- The health port -----------------------------------------------------

// The crowd: re-opened as fast as it can be (each thread closes its oldest
// connection and opens another), or held (a connection is opened again only
// when the port has closed it).
enum class Crowd { Churning, Held };

void runPortWorkload(const char* name, Crowd kind, bool partial, int checks, milliseconds late) {
    vellitor::StatusPort port("127.0.0.1", 0, [](const std::string&, const std::string&) {
        return vellitor::StatusPort::Reply{200, "text/plain; charset=utf-8", "ok\n"};
    });
    // 1,000 silent connections from two threads.
    static const char kStart[] = "GET /healthz HTTP/1.1\r\n";  // and never the blank line
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> opened{0};
    std::vector<std::thread> crowd;
    for (int t = 0; t < 2; t++)
        crowd.emplace_back([&] {
            std::deque<int> fds;
            while (!stop && kind == Crowd::Churning) {
                if (fds.size() >= 500) {
                    ::close(fds.front());
                    fds.pop_front();
                }
                int fd = kit::connectLoopbackWithin(port.port(), milliseconds(100));
                if (fd < 0) continue;
                if (partial) [[maybe_unused]]
                    ssize_t sent = ::send(fd, kStart, sizeof(kStart) - 1, MSG_NOSIGNAL);
                fds.push_back(fd);
                opened++;
            }
            std::vector<pollfd> held;
            while (!stop && kind == Crowd::Held) {
                if (held.size() < 500) {
                    int fd = kit::connectLoopbackWithin(port.port(), milliseconds(100));
                    if (fd >= 0) {
                        if (partial) [[maybe_unused]]
                            ssize_t sent = ::send(fd, kStart, sizeof(kStart) - 1, MSG_NOSIGNAL);
                        held.push_back({fd, POLLIN, 0});
                        opened++;
                    }
                    continue;
                }
                if (::poll(held.data(), held.size(), 10) <= 0) continue;
                for (std::size_t i = held.size(); i-- > 0;)
                    if (held[i].revents != 0) {
                        ::close(held[i].fd);
                        held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
                    }
            }
            for (int fd : fds) ::close(fd);
            for (const pollfd& p : held) ::close(p.fd);
        });
    while (opened < 1000) std::this_thread::sleep_for(milliseconds(1));

    const auto start = Clock::now();
    const std::uint64_t openedBefore = opened;
    int answered = 0;
    std::vector<double> waits;
    for (int i = 0; i < checks; i++) {
        const auto begin = Clock::now();
        int fd = kit::connectLoopbackWithin(port.port(), milliseconds(5000));
        if (fd < 0) continue;
        if (late.count() > 0) std::this_thread::sleep_for(late);
        const char request[] = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
        [[maybe_unused]] ssize_t sent = ::send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL);
        std::string reply;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1) break;
            char buf[1024];
            ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) break;
            reply.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        if (reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0) {
            answered++;
            waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    for (auto& t : crowd) t.join();
    const kit::Summary w = kit::summarize(waits);
    const double median = w.count == 0 ? 0 : w.median;
    const double slowest = w.count == 0 ? 0 : w.max;
    std::printf("| %s | %d / %d | %.0f | %.1f ms | %.1f ms |\n", name, answered, checks,
                static_cast<double>(opened.load() - openedBefore) / elapsed, median, slowest);
}

}  // namespace

namespace bench {

int floodSuite(int argc, char** argv) {
    bool quick = false;
    kit::OptionParser p(argv[0], "What an attacker can make of the server's log and of its health port.");
    p.flag("--quick", &quick, "shorter workloads, fewer checks");
    p.parseOrExit(argc, argv);
    const double scale = quick ? 0.2 : 1;
    const LogWorkload workloads[] = {
        {"200 lines/s (a crowd of joins)", 200, 5 * scale},
        {"700 lines/s (slow greetings)", 700, 10 * scale},
        {"4 threads, flat out", 0, 5 * scale},
    };
    std::printf("Log, limit 50 lines/s after a burst of 200\n\n");
    std::printf(
        "| Input | Lines given | Time | Lines written | Drop notices | Written/s | Past the burst | "
        "All accounted |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    for (const LogWorkload& w : workloads) {
        pid_t pid = fork();
        if (pid == 0) {
            runLogWorkload(w);
            std::fflush(stdout);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }

    const int checks = quick ? 50 : 200;
    std::printf("\nHealth port, 1,000 silent connections\n\n");
    std::printf("| Crowd, checker | Answered | Crowd's connections/s | Median answer | Slowest |\n");
    std::printf("|---|---|---|---|---|\n");
    std::fflush(stdout);
    for (bool partial : {false, true}) {
        const std::string says = partial ? "the start of a request" : "nothing";
        runPortWorkload(("saying " + says + ", re-opened as fast as can be; checker sends at once").c_str(),
                        Crowd::Churning, partial, checks, milliseconds(0));
        runPortWorkload(("saying " + says + ", re-opened as fast as can be; checker sends 5 ms late").c_str(),
                        Crowd::Churning, partial, checks, milliseconds(5));
        runPortWorkload(("saying " + says + ", each re-opened once closed; checker sends at once").c_str(),
                        Crowd::Held, partial, checks, milliseconds(0));
    }
    return 0;
}

}  // namespace bench
