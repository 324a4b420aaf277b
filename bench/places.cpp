// vellitor_bench places: can one address take the players' places?
//
//   vellitor_bench places [--seconds S] [--keep K] [--rate R] [--joins N] [--demo PATH]
//                         [-- DEMO ARGS...]
//
// vellitor-demo as a child process (on a free port, with its defaults unless
// DEMO ARGS say otherwise, e.g. -- --max-per-address 0). For S seconds
// (default 10) an attacker on 127.0.0.2 keeps K connections open (default
// 260, a few more than the default server's places), each of which greets
// and never reads again: it opens them all at once, then a new one as soon
// as the server closes one, at most R a second on average (default 52, what
// 260 places held for the 5 s of a reply time-out take; a token bucket of K
// so that places freed together are taken again together). Meanwhile N
// players (default 30) join
// from 127.0.0.1, spread over the attack, each a light client that answers
// every request (kit/include/kit/fake_client.h) and leaves once its first
// frame has come (or after 5 s without one).
//
// Printed: the places the attacker held at most (connections that got the
// server's answer and were still open), how many of its connections were
// closed before the answer (turned away) and after it (the place given
// back); how many of the joins got their first frame, how long it took, and
// how many were closed before the answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/fake_client.h"
#include "kit/net.h"
#include "kit/options.h"
#include "kit/process.h"
#include "kit/stats.h"
#include "suites.h"
#include "vellitor/protocol.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
    double seconds = 10;
    double rate = 52;
    int keep = 260;
    int joins = 30;
    std::string demo = VELLITOR_DEMO_PATH;
    std::vector<std::string> demoArgs;
};

// A connection from `from` to 127.0.0.1:port that has sent the greeting;
// -1 when it could not connect.
int greetFrom(const char* from, std::uint16_t port) {
    const int fd = kit::connectFrom(from, "127.0.0.1", port);
    if (fd < 0) return -1;
    if (::send(fd, vellitor::protocol::GREETING, vellitor::protocol::HANDSHAKE_LEN, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(vellitor::protocol::HANDSHAKE_LEN)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Attack {
    int opened = 0, failed = 0;
    int heldMost = 0;
    int turnedAway = 0;  // closed before the server's answer
    int gaveBack = 0;    // closed after it
};

// The attacker: opens connections at the rate, never reads, and watches
// each with a poll: bytes waiting mean the server answered (a place), a
// hang-up that the server closed it.
Attack attack(const Options& o, std::uint16_t port, const std::atomic<bool>& stop) {
    Attack a;
    struct Conn {
        int fd;
        bool answered;
    };
    std::vector<Conn> open;
    const auto start = Clock::now();
    double tokens = o.keep;  // connections it may open now
    auto refilled = start;
    while (Clock::now() - start < std::chrono::duration<double>(o.seconds) && !stop) {
        const auto now = Clock::now();
        tokens =
            std::min<double>(o.keep, tokens + o.rate * std::chrono::duration<double>(now - refilled).count());
        refilled = now;
        while (static_cast<int>(open.size()) < o.keep && tokens >= 1) {
            tokens -= 1;
            if (int fd = greetFrom("127.0.0.2", port); fd >= 0) {
                open.push_back({fd, false});
                a.opened++;
            } else {
                a.failed++;
            }
        }
        std::vector<pollfd> polls;
        for (const Conn& c : open) polls.push_back({c.fd, POLLIN | POLLRDHUP, 0});
        poll(polls.data(), polls.size(), 2);
        int held = 0;
        for (std::size_t i = open.size(); i-- > 0;) {
            const short ev = polls[i].revents;
            char b;
            // A byte waiting is the answer (peeked, not read); readable with
            // none is only the end.
            if ((ev & POLLIN) && recv(open[i].fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
                open[i].answered = true;
            if (ev & (POLLRDHUP | POLLHUP | POLLERR)) {
                (open[i].answered ? a.gaveBack : a.turnedAway)++;
                ::close(open[i].fd);
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            if (open[i].answered) held++;
        }
        a.heldMost = std::max(a.heldMost, held);
    }
    for (const Conn& c : open) ::close(c.fd);
    return a;
}

struct Join {
    bool framed = false, turnedAway = false;
    double ms = 0;
};

}  // namespace

namespace bench {

int placesSuite(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    Options o;
    kit::OptionParser p(argv[0],
                        "vellitor-demo as a child process; an attacker on 127.0.0.2 that greets and never reads,\n"
                        "while players join from 127.0.0.1: the places it holds, and the joins that get in.");
    p.value("--seconds", "S", &o.seconds, "how long the attack lasts (default 10)").atLeast(0.001);
    p.value("--keep", "K", &o.keep, "connections the attacker keeps open (default 260)").atLeast(1);
    p.value("--rate", "R", &o.rate, "new connections a second, at most (default 52)").atLeast(0.001);
    p.value("--joins", "N", &o.joins, "players that join meanwhile (default 30)").atLeast(0);
    p.value("--demo", "PATH", &o.demo, "the demo binary");
    p.afterDashes("DEMO ARGS", &o.demoArgs, "passed on to the demo");
    p.parseOrExit(argc, argv);

    std::vector<std::string> argvDemo = {o.demo};
    argvDemo.insert(argvDemo.end(), o.demoArgs.begin(), o.demoArgs.end());
    argvDemo.push_back("0");
    const kit::Server demo = kit::startServer(argvDemo, 20s);
    if (demo.pid < 0 || demo.port == 0) {
        std::fprintf(stderr, "%s: vellitor-demo did not start\n", argv[0]);
        if (demo.pid > 0) kit::killAndReap(demo.pid);
        return 1;
    }
    std::string args;
    for (const std::string& a : o.demoArgs) args += " " + a;
    std::printf(
        "vellitor-demo%s on port %u; attacker on 127.0.0.2 for %.0f s: %d connections kept open, "
        "re-opened at most %.0f a second, each greets and never reads; %d players join from "
        "127.0.0.1 meanwhile\n",
        args.c_str(), demo.port, o.seconds, o.keep, o.rate, o.joins);

    std::atomic<bool> stop{false};
    Attack result;
    std::thread attacker([&] { result = attack(o, demo.port, stop); });

    // The joins, spread over the attack after its first second.
    std::vector<Join> joins(static_cast<std::size_t>(o.joins));
    std::vector<std::thread> joining;
    const auto start = Clock::now();
    const double spread = std::max(0.0, o.seconds - 1.5);
    for (int i = 0; i < o.joins; i++) {
        const auto at = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                    1.0 + (o.joins > 1 ? spread * i / (o.joins - 1) : 0)));
        std::this_thread::sleep_until(at);
        joining.emplace_back([&, i] {
            Join& j = joins[static_cast<std::size_t>(i)];
            const auto t0 = Clock::now();
            try {
                kit::FakeClient c(demo.port);
                while (Clock::now() - t0 < 5s && c.frameCount() == 0 && !c.closedByServer())
                    std::this_thread::sleep_for(5ms);
                j.framed = c.frameCount() > 0;
                j.turnedAway = !j.framed && c.closedByServer() && !c.handshaken();
                j.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            } catch (const std::exception&) {
                j.turnedAway = true;
            }
        });
    }
    for (std::thread& t : joining) t.join();
    attacker.join();
    kill(demo.pid, SIGTERM);
    if (!kit::waitExit(demo.pid, 10s)) kit::killAndReap(demo.pid);

    int framed = 0, away = 0;
    std::vector<double> ms;
    for (const Join& j : joins) {
        if (j.framed) {
            framed++;
            ms.push_back(j.ms);
        }
        if (j.turnedAway) away++;
    }
    const kit::Summary took = kit::summarize(ms);
    std::printf(
        "attacker: %d connections opened (%d failed to connect); held at most %d places; %d closed "
        "before the answer (turned away), %d after it (the place given back)\n",
        result.opened, result.failed, result.heldMost, result.turnedAway, result.gaveBack);
    if (ms.empty())
        std::printf("joins: 0 of %d got their first frame; %d closed before the answer\n", o.joins, away);
    else
        std::printf(
            "joins: %d of %d got their first frame (median %.0f ms, slowest %.0f ms); %d closed before "
            "the answer\n",
            framed, o.joins, took.median, took.max, away);
    return 0;
}

}  // namespace bench
