// vellitor_bench balancer: game servers behind Debian's haproxy on loopback
// (deploy/haproxy.cfg with only its addresses changed, kit/include/kit/balancer.h)
// against the same servers reached directly, in the same run.
//
//   vellitor_bench balancer [--runs R] [--seconds S] [--players N,N,...]
//                           [--crowd N,N,...] [--quick]
//
// 1. Round trip and frames: a 30 fps game on the server library, in this
//    process, that after each frame asks keyboard() and waits for the answer
//    (one whole round trip as the game sees it). N light clients
//    (kit/include/kit/fake_client.h, answering at once, drawing nothing) play
//    it directly on one server, then through haproxy in front of two more
//    servers (proxyFrom 127.0.0.1, so haproxy's PROXY v2 headers are taken).
//    Per way: keyboard() round trip p50 and p99, the session's smoothed
//    roundTrip() p50 and p99, the intervals between frames as the clients
//    received them p50 and p99, frames per second per player (median and the
//    slowest 1 %), and haproxy's CPU.
// 2. Players held at 30 fps: vellitor_crowd against one vellitor-demo
//    directly, then against haproxy in front of two vellitor-demo processes;
//    players at 29 fps or more, median and lowest rate, the servers' CPU and
//    haproxy's (from /proc).
// Each figure is the median and range over the runs; the two ways of a run
// are measured one after the other, the first way alternating between runs.
#include "kit/balancer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/fake_client.h"
#include "kit/options.h"
#include "kit/proc.h"
#include "kit/process.h"
#include "kit/stats.h"
#include "suites.h"
#include "vellitor/server.h"

namespace {

namespace vs = vellitor;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kFps = 30;

struct Options {
    int runs = 3;
    double seconds = 4;
    std::vector<int> players = {50, 200};
    std::vector<int> crowd = {100, 200};
    std::string haproxy = HAPROXY_PATH;
    std::string config = VELLITOR_SOURCE_DIR "/deploy/haproxy.cfg";
    std::string demo = VELLITOR_DEMO_PATH;
    std::string crowdPath = VELLITOR_CROWD_PATH;
};

bool waitUntil(const std::function<bool()>& pred, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// CPU time of a process so far, in seconds.
double cpuSeconds(pid_t pid) { return std::max(0.0, kit::cpuSeconds(pid)); }

std::string loadAverage() {
    std::string s = kit::readTextFile("/proc/loadavg");
    std::istringstream in(s);
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// ------------------------------------------------------------ child processes

// A program started with its standard output and error in a file of the
// run's directory; killed, if still running, when it goes.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::string& log) : log_(log) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0) return;
        kit::Spawn how;
        how.argv = args;
        how.in = kit::kDevNull;
        how.out = out;
        how.err = out;
        pid_ = kit::spawn(how);
        ::close(out);
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    std::string output() const { return kit::readTextFile(log_); }
    bool waitForOutput(const std::string& needle, Clock::duration timeout) {
        return waitUntil([&] { return output().find(needle) != std::string::npos || !running(); }, timeout) &&
               output().find(needle) != std::string::npos;
    }
    bool running() {
        if (pid_ <= 0 || exited_) return false;
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) exited_ = true;
        return !exited_;
    }
    // Waits for it to end by itself, at most timeout; false if it did not.
    bool waitExit(Clock::duration timeout) {
        return waitUntil([&] { return !running(); }, timeout);
    }
    // SIGTERM, then SIGKILL after 5 s.
    void stop() {
        if (!running()) return;
        kill(pid_, SIGTERM);
        if (waitExit(5s)) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        exited_ = true;
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    std::string log_;
};

// haproxy from the shipped configuration in front of `servers`, its
// frontend on a free loopback port. ready() once a light client through it
// gets frames.
class Haproxy {
public:
    Haproxy(const Options& o, const std::string& dir, const std::string& name,
            const std::vector<kit::BalancedServer>& servers)
        : port_(kit::freeLoopbackPort()) {
        const std::string cfg = dir + "/" + name + ".cfg";
        std::ofstream(cfg) << kit::balancerConfig(kit::readTextFile(o.config), port_, servers);
        child_ = std::make_unique<Child>(std::vector<std::string>{o.haproxy, "-db", "-f", cfg},
                                         dir + "/" + name + ".log");
    }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return child_->pid(); }
    std::string output() const { return child_->output(); }
    bool ready() {
        return waitUntil(
                   [&] {
                       if (!child_->running()) return true;  // told below
                       try {
                           kit::FakeClient probe(port_);
                           return waitUntil([&] { return probe.frameCount() >= 2; }, 2s);
                       } catch (const std::exception&) {
                           return false;
                       }
                   },
                   20s) &&
               child_->running();
    }

private:
    std::uint16_t port_;
    std::unique_ptr<Child> child_;
};

// ------------------------------------------------------------ 1. round trip and frames

// What the games record while a measurement runs.
struct Recorder {
    std::atomic<bool> on{false};
    std::mutex mutex;
    std::vector<double> keyboardMs, roundTripMs;
    void add(double keyboard, double roundTrip) {
        std::lock_guard<std::mutex> lock(mutex);
        keyboardMs.push_back(keyboard);
        roundTripMs.push_back(roundTrip);
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        keyboardMs.clear();
        roundTripMs.clear();
    }
};

// A small 30 fps game: a clear and a few shapes a frame, then keyboard(),
// timed.
void play(vs::Session& s, Recorder& rec) {
    s.setFrameRate(kFps);
    for (int frame = 0;; frame++) {
        s.fillScreen({0, 0, 60});
        const auto a = static_cast<std::int16_t>(frame % 600), b = static_cast<std::int16_t>(frame % 440);
        s.fillRects({{a, 100, 40, 40, {200, 40, 40}}, {300, b, 40, 40, {40, 200, 40}}});
        s.fillEllipse(320, 240, 20 + frame % 20, 20, {250, 250, 0});
        s.present();
        const auto t0 = Clock::now();
        s.keyboard();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (rec.on) rec.add(ms, static_cast<double>(s.roundTrip().count()) / 1000.0);
    }
}

// A server of the game, run() in a thread of its own.
struct GameServer {
    GameServer(bool behindBalancer, Recorder& rec) {
        vs::ServerOptions o;
        o.maxPlayers = 4000;
        o.maxPlayersPerAddress = 0;  // every player comes from loopback, named so or not
        if (behindBalancer) {
            o.proxyFrom = {"127.0.0.1"};
            o.healthPort = 0;
        }
        server = std::make_unique<vs::Server>(o);
        server->onError([](const std::string&, const vs::Error&) {});
        thread = std::thread([this, &rec] { server->run([&rec](vs::Session& s) { play(s, rec); }); });
    }
    ~GameServer() {
        server->stop();
        thread.join();
    }
    std::unique_ptr<vs::Server> server;
    std::thread thread;
};

struct PlayRun {
    bool ok = false;
    double keyboard50 = NAN, keyboard99 = NAN, rtt50 = NAN, rtt99 = NAN;
    double interval50 = NAN, interval99 = NAN, fps50 = NAN, fpsLow = NAN, haproxyCpu = NAN;
    std::string split;  // players on each balanced server
};

// n light clients on `port` for `seconds` after a second of warm-up.
PlayRun playRun(std::uint16_t port, int n, double seconds, Recorder& rec, pid_t haproxy,
                const std::vector<GameServer*>& servers) {
    PlayRun r;
    std::vector<std::unique_ptr<kit::FakeClient>> clients;
    try {
        for (int i = 0; i < n; i++) clients.push_back(std::make_unique<kit::FakeClient>(port));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vellitor_bench balancer: %s after %zu players\n", e.what(), clients.size());
        return r;
    }
    const bool playing = waitUntil(
        [&] {
            for (auto& c : clients)
                if (c->frameCount() < 5) return false;
            return true;
        },
        30s);
    if (!playing) {
        std::fprintf(stderr, "vellitor_bench balancer: not all %d players got frames within 30 s\n", n);
        return r;
    }
    std::this_thread::sleep_for(1s);
    rec.clear();
    const double cpu0 = haproxy > 0 ? cpuSeconds(haproxy) : 0;
    const auto t0 = Clock::now();
    rec.on = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    rec.on = false;
    const auto t1 = Clock::now();
    const double wall = std::chrono::duration<double>(t1 - t0).count();
    if (haproxy > 0) r.haproxyCpu = (cpuSeconds(haproxy) - cpu0) / wall * 100;
    for (GameServer* s : servers)
        r.split += (r.split.empty() ? "" : "+") + std::to_string(s->server->stats().players);

    std::vector<double> intervals, fps;
    for (auto& c : clients) {
        std::size_t count = 0;
        Clock::time_point last{};
        for (const auto& f : c->frames()) {
            if (f.at < t0 || f.at > t1) continue;
            if (count > 0)
                intervals.push_back(std::chrono::duration<double, std::milli>(f.at - last).count());
            last = f.at;
            count++;
        }
        fps.push_back(static_cast<double>(count) / wall);
    }
    {
        std::lock_guard<std::mutex> lock(rec.mutex);
        r.keyboard50 = kit::percentile(rec.keyboardMs, 0.5);
        r.keyboard99 = kit::percentile(rec.keyboardMs, 0.99);
        r.rtt50 = kit::percentile(rec.roundTripMs, 0.5);
        r.rtt99 = kit::percentile(rec.roundTripMs, 0.99);
    }
    r.interval50 = kit::percentile(intervals, 0.5);
    r.interval99 = kit::percentile(intervals, 0.99);
    r.fps50 = kit::percentile(fps, 0.5);
    r.fpsLow = kit::percentile(fps, 0.01);
    r.ok = true;
    return r;
}

// Waits until every server has seen its players leave (20 s at most), so
// that the next way starts with empty servers.
void waitEmpty(const std::vector<GameServer*>& servers) {
    waitUntil(
        [&] {
            for (GameServer* s : servers)
                if (s->server->stats().players != 0) return false;
            return true;
        },
        20s);
}

struct PlayStats {
    kit::Samples keyboard50, keyboard99, rtt50, rtt99, interval50, interval99, fps50, fpsLow, haproxyCpu;
    std::vector<std::string> splits;
    void add(const PlayRun& r) {
        keyboard50.add(r.keyboard50);
        keyboard99.add(r.keyboard99);
        rtt50.add(r.rtt50);
        rtt99.add(r.rtt99);
        interval50.add(r.interval50);
        interval99.add(r.interval99);
        fps50.add(r.fps50);
        fpsLow.add(r.fpsLow);
        haproxyCpu.add(r.haproxyCpu);
        splits.push_back(r.split);
    }
};

bool roundTrips(const Options& o, const std::string& dir) {
    Recorder rec;
    GameServer direct(false, rec), a(true, rec), b(true, rec);
    Haproxy lb(o, dir, "haproxy-games",
               {{a.server->port(), a.server->healthPort()}, {b.server->port(), b.server->healthPort()}});
    if (!lb.ready()) {
        std::printf("haproxy (%s) did not pass players on within 20 s:\n%s\n", o.haproxy.c_str(),
                    lb.output().c_str());
        return false;
    }
    waitEmpty({&a, &b});
    std::printf(
        "\n## Round trip and frames: a 30 fps game on the server library, keyboard() after each frame\n\n"
        "Direct: the light clients on one server. Through haproxy: on its frontend, in front of two servers "
        "(players on each in the last column). Runs: %d, of %.0f s each per row.\n\n",
        o.runs, o.seconds);
    std::printf(
        "| Players | Way | keyboard() round trip p50 ms | p99 ms | roundTrip() p50 ms | p99 ms | "
        "Frame interval p50 ms | p99 ms | Frames/s per player, median | slowest 1 %% | haproxy CPU %% | "
        "Split |\n|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    bool ok = true;
    for (int n : o.players) {
        PlayStats ways[2];  // direct, through
        for (int run = 0; run < o.runs; run++) {
            for (int k = 0; k < 2; k++) {
                const int way = (run + k) % 2;  // alternate which goes first
                PlayRun r = way == 0 ? playRun(direct.server->port(), n, o.seconds, rec, -1, {})
                                     : playRun(lb.port(), n, o.seconds, rec, lb.pid(), {&a, &b});
                ok = ok && r.ok;
                ways[way].add(r);
                waitEmpty({&direct, &a, &b});
            }
        }
        for (int way = 0; way < 2; way++) {
            const PlayStats& s = ways[way];
            std::string split;
            for (const auto& x : s.splits) split += (split.empty() ? "" : ", ") + x;
            std::printf("| %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", n,
                        way == 0 ? "direct" : "through haproxy", s.keyboard50.text(2).c_str(),
                        s.keyboard99.text(2).c_str(), s.rtt50.text(2).c_str(), s.rtt99.text(2).c_str(),
                        s.interval50.text().c_str(), s.interval99.text().c_str(), s.fps50.text().c_str(),
                        s.fpsLow.text().c_str(), way == 0 ? "-" : s.haproxyCpu.text(0).c_str(),
                        way == 0 ? "-" : split.c_str());
            std::fflush(stdout);
        }
    }
    return ok;
}

// ------------------------------------------------------------ 2. players held

struct Demo {
    Demo(const Options& o, const std::string& dir, const std::string& name, bool behindBalancer) {
        std::vector<std::string> args = {o.demo, "--max-players", "4000", "--max-per-address",
                                         "0",    "--health-port", "0"};
        if (behindBalancer) args.insert(args.end(), {"--proxy-from", "127.0.0.1"});
        args.push_back("0");
        child = std::make_unique<Child>(args, dir + "/" + name + ".log");
        if (!child->waitForOutput("/metrics\n", 20s)) return;
        const std::string out = child->output();
        const auto listening = out.find("listening on 127.0.0.1:");
        const auto http = out.find("http://127.0.0.1:");
        if (listening == std::string::npos || http == std::string::npos) return;
        server.port = static_cast<std::uint16_t>(std::atoi(out.c_str() + listening + 23));
        server.health = static_cast<std::uint16_t>(std::atoi(out.c_str() + http + 17));
    }
    double players() const {
        return kit::metricValue(kit::httpGet(server.health, "/metrics").second, "vellitor_players");
    }
    std::unique_ptr<Child> child;
    kit::BalancedServer server;
};

struct CrowdRun {
    bool ok = false;
    double held = NAN, nearly = NAN, median = NAN, lowest = NAN, serverCpu = NAN, haproxyCpu = NAN;
    std::string split;
};

// The number after `key` in the crowd's line; NAN when absent.
double field(const std::string& line, const std::string& key) {
    const auto at = line.find(key);
    return at == std::string::npos ? NAN : std::atof(line.c_str() + at + key.size());
}

CrowdRun crowdRun(const Options& o, const std::string& dir, std::uint16_t port, int n,
                  const std::vector<Demo*>& servers, pid_t haproxy) {
    CrowdRun r;
    const double warmup = 2;
    std::vector<double> cpu0;
    for (Demo* d : servers) cpu0.push_back(cpuSeconds(d->child->pid()));
    const double h0 = haproxy > 0 ? cpuSeconds(haproxy) : 0;
    const auto t0 = Clock::now();
    Child crowd({o.crowdPath, "--port", std::to_string(port), "--players", std::to_string(n), "--seconds",
                 std::to_string(o.seconds), "--warmup", std::to_string(warmup)},
                dir + "/crowd.log");
    // Half-way through its measurement, the players on each server.
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup + o.seconds / 2));
    for (Demo* d : servers)
        r.split += (r.split.empty() ? "" : "+") + std::to_string(static_cast<int>(d->players()));
    if (!crowd.waitExit(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(o.seconds + warmup + 60)))) {
        std::fprintf(stderr, "vellitor_bench balancer: vellitor_crowd did not finish\n");
        return r;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // CPU over the crowd's whole run (connections, warm-up and measurement).
    r.serverCpu = 0;
    for (std::size_t i = 0; i < servers.size(); i++)
        r.serverCpu += (cpuSeconds(servers[i]->child->pid()) - cpu0[i]) / wall * 100;
    if (haproxy > 0) r.haproxyCpu = (cpuSeconds(haproxy) - h0) / wall * 100;
    const std::string out = crowd.output();
    const auto at = out.find("players ");
    if (at == std::string::npos) {
        std::fprintf(stderr, "vellitor_bench balancer: vellitor_crowd said: %s\n", out.c_str());
        return r;
    }
    const std::string line = out.substr(at);
    r.held = field(line, "held>=29fps ");
    r.nearly = field(line, ">=27fps ");
    r.median = field(line, "fps median ");
    r.lowest = field(line, " lowest ");
    r.ok = true;
    return r;
}

bool playersHeld(const Options& o, const std::string& dir) {
    Demo direct(o, dir, "demo-direct", false), a(o, dir, "demo-1", true), b(o, dir, "demo-2", true);
    for (Demo* d : {&direct, &a, &b})
        if (d->server.health == 0) {
            std::printf("vellitor-demo did not start:\n%s\n", d->child->output().c_str());
            return false;
        }
    Haproxy lb(o, dir, "haproxy-demos", {a.server, b.server});
    if (!lb.ready()) {
        std::printf("haproxy (%s) did not pass players on within 20 s:\n%s\n", o.haproxy.c_str(),
                    lb.output().c_str());
        return false;
    }
    std::printf(
        "\n## Players held at 30 fps: vellitor_crowd against vellitor-demo\n\n"
        "Direct: one vellitor-demo. Through haproxy: two behind it (players on each, half-way, in the last "
        "column). CPU over the crowd's whole run, in %% of one core. Runs: %d, of %.0f s each per row after "
        "2 s "
        "of warm-up.\n\n",
        o.runs, o.seconds);
    std::printf(
        "| Players | Way | Held >= 29 fps | >= 27 fps | Median fps | Lowest fps | Servers' CPU %% | "
        "haproxy CPU %% | Split |\n|---|---|---|---|---|---|---|---|---|\n");
    bool ok = true;
    auto waitEmpty = [&] {
        waitUntil([&] { return direct.players() == 0 && a.players() == 0 && b.players() == 0; }, 20s);
    };
    waitEmpty();
    for (int n : o.crowd) {
        kit::Samples held[2], nearly[2], median[2], lowest[2], cpu[2], hcpu;
        std::string split;
        for (int run = 0; run < o.runs; run++) {
            for (int k = 0; k < 2; k++) {
                const int way = (run + k) % 2;
                CrowdRun r = way == 0 ? crowdRun(o, dir, direct.server.port, n, {&direct}, -1)
                                      : crowdRun(o, dir, lb.port(), n, {&a, &b}, lb.pid());
                ok = ok && r.ok;
                held[way].add(r.held);
                nearly[way].add(r.nearly);
                median[way].add(r.median);
                lowest[way].add(r.lowest);
                cpu[way].add(r.serverCpu);
                if (way == 1) {
                    hcpu.add(r.haproxyCpu);
                    split += (split.empty() ? "" : ", ") + r.split;
                }
                waitEmpty();
            }
        }
        for (int way = 0; way < 2; way++) {
            std::printf("| %d | %s | %s | %s | %s | %s | %s | %s | %s |\n", n,
                        way == 0 ? "direct, 1 server" : "through haproxy, 2 servers",
                        held[way].text(0).c_str(), nearly[way].text(0).c_str(), median[way].text().c_str(),
                        lowest[way].text().c_str(), cpu[way].text(0).c_str(),
                        way == 0 ? "-" : hcpu.text(0).c_str(), way == 0 ? "-" : split.c_str());
            std::fflush(stdout);
        }
    }
    return ok;
}

}  // namespace

namespace bench {

int balancerSuite(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    Options o;
    kit::OptionParser p(
        argv[0],
        "haproxy (deploy/haproxy.cfg) in front of two game servers against one server reached\n"
        "directly: round trip and frame intervals p50/p99 of a game on the server library with N\n"
        "light clients, then players held at 30 fps by vellitor-demo with vellitor_crowd.");
    p.value("--runs", "R", &o.runs, "runs (default 3)").atLeast(1);
    p.value("--seconds", "S", &o.seconds, "each run (default 4)").atLeast(0.001);
    p.value("--players", "N,N,...", &o.players, "light clients on the game (default 50,200)").atLeast(1).atMost(4000);
    p.value("--crowd", "N,N,...", &o.crowd, "players of vellitor_crowd on the demo (default 100,200)")
        .atLeast(1)
        .atMost(4000);
    p.flag(
        "--quick",
        [&o] {
            o.runs = 1;
            o.seconds = 1;
            o.players = {8};
            o.crowd = {16};
        },
        "one short run with 8 players and a crowd of 16");
    p.parseOrExit(argc, argv);
    // Players through haproxy hold two descriptors here (theirs and the
    // server's side) and two more in haproxy.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    char dirTemplate[] = "/tmp/vellitor-balancer-XXXXXX";
    if (!mkdtemp(dirTemplate)) {
        std::fprintf(stderr, "vellitor_bench balancer: no temporary directory\n");
        return 1;
    }
    const std::string dir = dirTemplate;
    std::printf("# HAProxy against direct connections: %ld cores, load average %s at the start\n",
                sysconf(_SC_NPROCESSORS_ONLN), loadAverage().c_str());
    std::fflush(stdout);
    const bool ok = roundTrips(o, dir) && playersHeld(o, dir);
    std::printf("\nLoad average %s at the end.\n", loadAverage().c_str());
    if (std::system(("rm -rf '" + dir + "'").c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    return ok ? 0 : 1;
}

}  // namespace bench
