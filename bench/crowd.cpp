// A crowd of light Vellitor clients: raw sockets that greet, answer every
// request at once (KEEP_ALIVE, keyboard and mouse reports, through the fake
// client's stream and answers, kit/include/kit/fake_client.h) and draw
// nothing, many to a thread on one epoll each. Against a running server (the demo,
// say) it counts the frames per second each player gets and the bytes a
// frame costs, and reads the server's CPU time, memory and threads from
// /proc when given its process id.
//
//   vellitor_crowd --port P [--host H] [--players N] [--idle M] [--seconds S]
//                  [--warmup S] [--threads T] [--pid PID] [--sources K] [--rtt-ms MS]
//                  [--tls] [--joins J]
//
// --tls: every player speaks TLS (OpenSSL, the certificate not checked: the
// server's cost is what is measured). Bytes a frame are then those on the
// wire (the kernel's count of the connection's bytes, TCP_INFO), as they are
// without it. --joins: after the measurement, J more players join one after
// another, each until its first frame and then gone; the time each takes
// and the server's CPU time for them are printed.
//
// --rtt-ms runs every connection through a delaying proxy in this process
// (kit's DelayProxy: a thread for each connection, bandwidth
// unlimited) that adds MS to the round trip, half each way: a crowd far
// away, for a few dozen players. The proxy's CPU counts as the crowd's.
// --idle opens M connections that never greet, from K source addresses
// (127.0.0.1 to 127.0.0.K), before the players come. After the warm-up one
// more player joins and the time to its first frame is printed. Prints one
// line of figures; exit status 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <linux/tcp.h>  // tcp_info with its byte counts
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/delay_proxy.h"
#include "kit/fake_client.h"
#include "kit/net.h"
#include "kit/options.h"
#include "kit/proc.h"
#include "kit/stats.h"
#include "vellitor/decode.h"
#include "vellitor/encode.h"
#include "vellitor/protocol.h"

using namespace vellitor::protocol;  // PKT_*, KEEP_ALIVE, the record lengths, ...

namespace {

namespace proto = vellitor::protocol;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string host = "127.0.0.1";
    int port = -1, players = 100, idle = 0, threads = 1, sources = 1, rttMs = 0, joins = 0;
    bool tls = false;
    double seconds = 10, warmup = 3;
    long pid = 0;
};

Options parse(int argc, char** argv) {
    Options o;
    kit::OptionParser p("vellitor_crowd", "A crowd of light clients against a running server: players held at 30 fps, "
                                 "bytes a frame,\nand the server's CPU, memory and threads when given its pid.");
    p.value("--port", "P", &o.port, "the server's port (required)").atLeast(1).atMost(65535);
    p.value("--host", "H", &o.host, "the server's address (default 127.0.0.1)");
    p.value("--players", "N", &o.players, "players (default 100)").atLeast(0);
    p.value("--idle", "M", &o.idle, "connections that never greet, opened first (default 0)").atLeast(0);
    p.value("--seconds", "S", &o.seconds, "the measurement (default 10)").atLeast(0.001);
    p.value("--warmup", "S", &o.warmup, "before it (default 3)").atLeast(0);
    p.value("--threads", "T", &o.threads, "threads serving the players (default 1)").atLeast(1);
    p.value("--pid", "PID", &o.pid, "the server's process, read from /proc");
    p.value("--sources", "K", &o.sources, "source addresses of the idle ones, 127.0.0.1 to 127.0.0.K (default 1)")
        .atLeast(1)
        .atMost(250);
    p.value("--rtt-ms", "MS", &o.rttMs, "a delaying proxy that adds MS to the round trip (default 0)").atLeast(0);
    p.flag("--tls", &o.tls, "the players speak TLS");
    p.value("--joins", "J", &o.joins, "players who join one after another after the measurement (default 0)")
        .atLeast(0);
    p.parseOrExit(argc, argv);
    if (o.port < 0) {
        std::fprintf(stderr, "vellitor_crowd: --port is required\n%s", p.usage().c_str());
        std::exit(2);
    }
    return o;
}

// A connection to the server, from 127.0.0.(1 + source) when source > 0.
int connectTo(const Options& o, int source = 0) {
    const std::string from = source > 0 ? "127.0.0." + std::to_string(1 + source) : "";
    const int fd = kit::connectFrom(from, o.host, static_cast<std::uint16_t>(o.port));
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

struct Player {
    Player() {
        // Space held one second in two: the game shoots, as a player would.
        answers.script({{{KEY_SPACE}, 30}, {{}, 30}}, true);
        answers.mouse(320, 200, 0);  // no button
    }
    ~Player() {
        if (ssl) SSL_free(ssl);
    }
    int fd = -1;
    SSL* ssl = nullptr;  // with --tls
    bool gone = false;
    kit::ClientStream stream{{}};       // nothing kept: payloads are passed over
    kit::Answers answers;
    std::vector<std::uint8_t> replies;  // the answers to one read, kept for its memory
    std::uint64_t frames = 0, bytes = 0;
    std::uint64_t framesAtStart = 0, bytesAtStart = 0;
};

SSL_CTX* tlsContext() {
    static SSL_CTX* const ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        return c;
    }();
    return ctx;
}

// Waits for the socket, for what TLS asked; false after 10 s.
bool waitTls(Player& p, int result) {
    const int e = SSL_get_error(p.ssl, result);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
    pollfd w{p.fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    return poll(&w, 1, 10000) > 0;
}

// The TLS handshake on a connected socket, waiting for it; the socket is
// non-blocking after it, so that a read takes what TLS has and no more.
bool startTls(Player& p) {
    p.ssl = SSL_new(tlsContext());
    SSL_set_fd(p.ssl, p.fd);
    for (;;) {
        const int r = SSL_connect(p.ssl);
        if (r == 1) break;
        if (!waitTls(p, r)) return false;
    }
    ::fcntl(p.fd, F_SETFL, ::fcntl(p.fd, F_GETFL) | O_NONBLOCK);
    return true;
}

// Bytes the connection has received, as the kernel counts them: what
// crossed the wire, TLS records and all.
std::uint64_t wireBytes(int fd) {
    tcp_info info{};
    socklen_t len = sizeof(info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    return info.tcpi_bytes_received;
}

void sendAll(Player& p, const std::uint8_t* d, std::size_t n) {
    while (n > 0 && p.ssl) {
        std::size_t put = 0;
        const int r = SSL_write_ex(p.ssl, d, n, &put);
        if (r == 1) {
            d += put;
            n -= put;
        } else if (!waitTls(p, r)) {
            p.gone = true;
            return;
        }
    }
    while (n > 0) {
        ssize_t w = ::send(p.fd, d, n, MSG_NOSIGNAL);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            p.gone = true;
            return;
        }
        d += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Reads what is there and answers what it asks for. The answers to what one
// read brought leave together, in one send, as a client that handles a
// frame's requests one after another and then writes would send them: one
// segment a frame rather than three.
void serveReadable(Player& p) {
    std::uint8_t buf[65536];
    const kit::ClientStream::OnPacket answer = [&p](std::uint8_t type, std::size_t, const std::uint8_t*) {
        if (p.answers.answer(type, &p.replies) && type == PKT_REFRESH) p.frames++;
    };
    for (;;) {
        ssize_t r;
        if (p.ssl) {
            std::size_t got = 0;
            const int ok = SSL_read_ex(p.ssl, buf, sizeof(buf), &got);
            if (ok != 1) {
                const int e = SSL_get_error(p.ssl, ok);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
                p.gone = true;
                return;
            }
            r = static_cast<ssize_t>(got);
        } else {
            r = ::recv(p.fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                p.gone = true;
                return;
            }
            if (r < 0) return;
        }
        p.bytes = wireBytes(p.fd);
        p.replies.clear();
        if (!p.stream.feed(buf, static_cast<std::size_t>(r), answer)) {
            p.gone = true;
            return;
        }
        if (!p.replies.empty()) sendAll(p, p.replies.data(), p.replies.size());
        if (!p.ssl && static_cast<std::size_t>(r) < sizeof(buf)) return;
    }
}

struct Proc {
    double cpuSeconds = 0, rssMb = 0;
    int threads = 0;
};

Proc readProc(long pid) {
    Proc p;
    if (pid <= 0) return p;
    p.cpuSeconds = std::max(0.0, kit::cpuSeconds(static_cast<pid_t>(pid)));
    p.rssMb = std::max(0LL, kit::statusField(static_cast<pid_t>(pid), "VmRSS")) / 1024.0;
    p.threads = static_cast<int>(std::max(0LL, kit::statusField(static_cast<pid_t>(pid), "Threads")));
    return p;
}

double selfCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    // Every connection, the idle ones and the late player's too, goes to the
    // proxy, which connects on to the server. Destroyed last, after every
    // socket of ours is closed.
    std::unique_ptr<kit::DelayProxy> proxy;
    if (o.rttMs > 0) {
        if (o.host != "127.0.0.1") {
            std::fprintf(stderr, "vellitor_crowd: --rtt-ms needs the server on 127.0.0.1\n");
            return 2;
        }
        try {
            proxy = std::make_unique<kit::DelayProxy>(static_cast<std::uint16_t>(o.port),
                                                        std::chrono::microseconds(o.rttMs * 500));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "vellitor_crowd: %s\n", e.what());
            return 1;
        }
        o.port = proxy->port();
    }
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    const Proc before = readProc(o.pid);

    // Idle connections first, so that the players greet through them.
    std::vector<int> idle;
    for (int i = 0; i < o.idle; i++)
        if (int fd = connectTo(o, i % o.sources); fd >= 0) idle.push_back(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(o.idle > 0 ? 500 : 0));
    const Proc withIdle = readProc(o.pid);

    std::vector<std::unique_ptr<Player>> players;
    for (int i = 0; i < o.players; i++) {
        auto p = std::make_unique<Player>();
        p->fd = connectTo(o);
        if (p->fd < 0) {
            std::fprintf(stderr, "vellitor_crowd: connection %d failed: %s\n", i, std::strerror(errno));
            break;
        }
        if (o.tls && !startTls(*p)) {
            std::fprintf(stderr, "vellitor_crowd: TLS handshake %d failed\n", i);
            break;
        }
        sendAll(*p, reinterpret_cast<const std::uint8_t*>(vellitor::protocol::GREETING),
                vellitor::protocol::HANDSHAKE_LEN);
        players.push_back(std::move(p));
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; t++) {
        threads.emplace_back([&, t] {
            int ep = epoll_create1(EPOLL_CLOEXEC);
            for (std::size_t i = static_cast<std::size_t>(t); i < players.size();
                 i += static_cast<std::size_t>(o.threads)) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.ptr = players[i].get();
                epoll_ctl(ep, EPOLL_CTL_ADD, players[i]->fd, &ev);
            }
            epoll_event evs[256];
            while (!stop) {
                int n = epoll_wait(ep, evs, 256, 100);
                for (int k = 0; k < n; k++) {
                    auto* p = static_cast<Player*>(evs[k].data.ptr);
                    serveReadable(*p);
                    if (p->gone) epoll_ctl(ep, EPOLL_CTL_DEL, p->fd, nullptr);
                }
            }
            ::close(ep);
        });
    }

    std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
    // One more player, timed from its connection to its first frame.
    double joinMs = -1;
    {
        const auto j0 = Clock::now();
        Player late;
        late.fd = connectTo(o);
        if (late.fd >= 0 && (!o.tls || startTls(late))) {
            sendAll(late, reinterpret_cast<const std::uint8_t*>(vellitor::protocol::GREETING),
                    vellitor::protocol::HANDSHAKE_LEN);
            while (late.frames == 0 && !late.gone && Clock::now() - j0 < std::chrono::seconds(10)) {
                pollfd p{late.fd, POLLIN, 0};
                if (poll(&p, 1, 100) > 0) serveReadable(late);
            }
            if (late.frames > 0)
                joinMs = std::chrono::duration<double, std::milli>(Clock::now() - j0).count();
            ::close(late.fd);
        }
    }
    const Proc start = readProc(o.pid);
    const double selfStart = selfCpuSeconds();
    for (auto& p : players) {
        p->framesAtStart = p->frames;
        p->bytesAtStart = p->bytes;
    }
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const Proc end = readProc(o.pid);
    const double selfSecs = selfCpuSeconds() - selfStart;
    std::vector<double> fps;
    std::uint64_t frames = 0, bytes = 0;
    int gone = 0;
    for (auto& p : players) {
        // Unsynchronised reads of counters that only grow: close enough for a figure.
        const std::uint64_t f = p->frames - p->framesAtStart;
        fps.push_back(static_cast<double>(f) / secs);
        frames += f;
        bytes += p->bytes - p->bytesAtStart;
        gone += p->gone;
    }
    stop = true;
    for (auto& t : threads) t.join();
    const int held =
        static_cast<int>(std::count_if(fps.begin(), fps.end(), [](double f) { return f >= 29; }));
    const int nearly =
        static_cast<int>(std::count_if(fps.begin(), fps.end(), [](double f) { return f >= 27; }));
    const kit::Summary rates = kit::summarize(fps);
    const double median = rates.count == 0 ? 0 : rates.median;
    const double lowest = rates.count == 0 ? 0 : rates.min;
    const double serverCpu = (end.cpuSeconds - start.cpuSeconds) / secs * 100;
    const int n = static_cast<int>(players.size());
    std::printf(
        "players %d held>=29fps %d >=27fps %d gone %d | fps median %.1f lowest %.1f | bytes/frame %.0f | "
        "server cpu %.0f%% of a core (%.3f%% a player) rss %.1f MB (%.1f MB, %.0f KB a player) "
        "threads %d | crowd cpu %.0f%%",
        n, held, nearly, gone, median, lowest,
        frames > 0 ? static_cast<double>(bytes) / static_cast<double>(frames) : 0, serverCpu,
        n > 0 ? serverCpu / n : 0, end.rssMb, end.rssMb - before.rssMb,
        n > 0 ? (end.rssMb - withIdle.rssMb) * 1024 / n : 0, end.threads, selfSecs / secs * 100);
    std::printf(" | join %.0f ms", joinMs);
    if (o.rttMs > 0) std::printf(" | rtt +%d ms", o.rttMs);
    if (o.idle > 0)
        std::printf(
            " | idle %zu: %.1f KB each", idle.size(),
            idle.empty() ? 0 : (withIdle.rssMb - before.rssMb) * 1024 / static_cast<double>(idle.size()));
    if (o.tls) std::printf(" | tls");
    if (o.joins > 0) {
        // One after another, each to its first frame, with the crowd still
        // playing: the time each takes and the server's CPU time for them.
        const Proc j0 = readProc(o.pid);
        const auto w0 = Clock::now();
        std::vector<double> times;
        for (int i = 0; i < o.joins; i++) {
            const auto s = Clock::now();
            Player p;
            p.fd = connectTo(o);
            if (p.fd < 0 || (o.tls && !startTls(p))) break;
            sendAll(p, reinterpret_cast<const std::uint8_t*>(vellitor::protocol::GREETING),
                    vellitor::protocol::HANDSHAKE_LEN);
            while (p.frames == 0 && !p.gone && Clock::now() - s < std::chrono::seconds(10)) {
                pollfd w{p.fd, POLLIN, 0};
                if ((p.ssl && SSL_pending(p.ssl) > 0) || poll(&w, 1, 100) > 0) serveReadable(p);
            }
            if (p.frames > 0) times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
            ::close(p.fd);
        }
        const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
        const Proc j1 = readProc(o.pid);
        const kit::Summary t = kit::summarize(times);
        // The crowd's own share of the server's CPU meanwhile, at the rate measured above.
        const double crowdCpu = (end.cpuSeconds - start.cpuSeconds) / secs * wall;
        std::printf(" | joins %zu: %.2f ms median (%.2f-%.2f), server cpu %.2f ms a join", times.size(),
                    times.empty() ? 0 : t.median, times.empty() ? 0 : t.min, times.empty() ? 0 : t.max,
                    times.empty() ? 0 : (j1.cpuSeconds - j0.cpuSeconds - crowdCpu) * 1000 / static_cast<double>(times.size()));
    }
    std::printf("\n");
    for (auto& p : players) ::close(p->fd);
    for (int fd : idle) ::close(fd);
    return 0;
}
