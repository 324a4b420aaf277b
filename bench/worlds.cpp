// vellitor_bench worlds: shared worlds under load, with light clients that
// answer at once and draw nothing (kit/include/kit/fake_client.h).
//
//   vellitor_bench worlds [--runs N] [--seconds S] [--max-players N] [--demo PATH] [--quick]
//
// 1. Tick jitter: one sky of Meteor Storm (demo/sky.h) with 8 players served
//    in this process at 30 frames a second, each drawing its own view. The
//    spread of the intervals between tick starts against 1/30 s, p50 and p99,
//    median and range over the runs; the limit beside it is a bare 30 Hz
//    timer thread in the same process at the same time.
// 2. Players per machine: vellitor-demo as a child process, light clients
//    added 8 at a time (a sky each); at each step the demo's CPU (ms per
//    second), its resident memory and the slowest client's frame rate. It
//    stops when the slowest client gets fewer than 27 of 30 frames a second
//    or at --max-players. CPU and memory per player from the last step that
//    held 27.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
#include "sky.h"
#include "sprites.h"
#include "suites.h"
#include "vellitor/server.h"
#include "vellitor/world.h"

using namespace vellitor::protocol;  // PKT_*, KEEP_ALIVE, the record lengths, ...

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace vs = vellitor;

struct Options {
    int runs = 3;
    double seconds = 5;
    int maxPlayers = 160;
    std::string demo = VELLITOR_DEMO_PATH;
};

// Tick starts, written by the sky's tick on its loop, read after the run.
struct TickLog {
    std::mutex mutex;
    std::vector<Clock::time_point> at;
};

struct TimedSky : demo::Sky {
    std::shared_ptr<TickLog> log;
    TimedSky(std::uint32_t seed, int id, std::shared_ptr<TickLog> l) : Sky(seed, id), log(std::move(l)) {}
    void tick() {
        {
            std::lock_guard<std::mutex> lock(log->mutex);
            log->at.push_back(Clock::now());
        }
        Sky::tick();
    }
};

// |interval - period| in ms, of consecutive times.
std::vector<double> deviations(const std::vector<Clock::time_point>& at, double periodMs) {
    std::vector<double> out;
    for (std::size_t i = 1; i < at.size(); i++)
        out.push_back(
            std::abs(std::chrono::duration<double, std::milli>(at[i] - at[i - 1]).count() - periodMs));
    return out;
}

struct Spread {
    double p50, p99;
};

struct JitterRun {
    Spread tick, timer;
    double minFps;
};

JitterRun jitterRun(double seconds) {
    auto log = std::make_shared<TickLog>();
    vs::WorldOptions rules;
    rules.tickRate = demo::kFps;
    rules.playersPerWorld = 8;
    vs::Worlds<TimedSky> skies(rules, [&](vs::WorldId id) { return TimedSky(1234, id, log); });
    vs::ServerOptions options;
    options.width = demo::kSmall.width;
    options.height = demo::kSmall.height;
    options.maxPlayersPerAddress = 0;  // every player comes from loopback
    vs::Server server(options);
    server.onError([](const std::string&, const vs::Error&) {});
    std::thread serving([&] {
        server.run([&](vs::Session& player) {
            vs::Seat<TimedSky> seat = skies.join();
            demo::View view;
            player.setFrameRate(demo::kFps);
            for (;;) {
                seat.input(player.input());
                auto now = seat.state();
                view.camera = demo::cameraFor(*now, seat.player(), view.size);
                demo::renderView(*now, seat.player(), view, player);
                player.present();
            }
        });
    });
    std::vector<std::unique_ptr<kit::FakeClient>> players;
    for (int i = 0; i < 8; i++) {
        players.push_back(std::make_unique<kit::FakeClient>(server.port()));
        players.back()->holdKeys({static_cast<std::uint8_t>(i % 2 ? KEY_LEFT : KEY_RIGHT), KEY_SPACE});
    }
    std::this_thread::sleep_for(1s);  // everyone seated and playing

    // The bare timer beside it.
    std::vector<Clock::time_point> timer;
    std::atomic<bool> done{false};
    std::thread bare([&] {
        const auto period =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / demo::kFps));
        auto due = Clock::now() + period;
        while (!done) {
            std::this_thread::sleep_until(due);
            timer.push_back(Clock::now());
            due += period;
        }
    });
    std::vector<std::size_t> framesBefore;
    for (auto& p : players) framesBefore.push_back(p->frameCount());
    std::size_t first;
    {
        std::lock_guard<std::mutex> lock(log->mutex);
        first = log->at.size();
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    bare.join();
    std::vector<Clock::time_point> ticks;
    {
        std::lock_guard<std::mutex> lock(log->mutex);
        ticks.assign(log->at.begin() + static_cast<std::ptrdiff_t>(first), log->at.end());
    }
    double minFps = 1e9;
    for (std::size_t i = 0; i < players.size(); i++)
        minFps = std::min(minFps, static_cast<double>(players[i]->frameCount() - framesBefore[i]) / elapsed);
    players.clear();
    server.stop();
    serving.join();
    const double period = 1000.0 / demo::kFps;
    auto dt = deviations(ticks, period), dm = deviations(timer, period);
    return {{kit::percentile(dt, 0.5), kit::percentile(dt, 0.99)},
            {kit::percentile(dm, 0.5), kit::percentile(dm, 0.99)},
            minFps};
}

// A figure over the runs: median (lowest to highest).
std::string show(const std::vector<double>& runs, int decimals = 2) {
    const kit::Summary s = kit::summarize(runs);
    if (s.count == 0) return "-";
    char buf[96];
    std::snprintf(buf, sizeof(buf), "%.*f (%.*f to %.*f)", decimals, s.median, decimals, s.min, decimals,
                  s.max);
    return buf;
}

// ------------------------------------------------------------ players per machine

void capacity(const Options& o) {
    const kit::Server demoProc =
        kit::startServer({o.demo, "--max-players", "100000", "--max-per-address", "0", "0"}, 30s);
    if (demoProc.pid < 0 || demoProc.port == 0) {
        std::printf("the demo did not start (%s)\n", o.demo.c_str());
        return;
    }
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double idleRss = kit::statusField(demoProc.pid, "VmRSS") / 1024.0;
    std::printf("\n## Players per machine: vellitor-demo, skies of 8, light clients at 30 fps\n\n");
    std::printf(
        "| players | skies | demo CPU ms/s | demo RSS MB | slowest client fps |\n|---|---|---|---|---|\n");
    std::vector<std::unique_ptr<kit::FakeClient>> players;
    double lastCpu = 0, lastRss = 0;
    int lastHeld = 0, fell = 0;
    for (int target = 8; target <= o.maxPlayers; target = target < 32 ? target * 2 : target + 32) {
        while (static_cast<int>(players.size()) < target) {
            players.push_back(std::make_unique<kit::FakeClient>(demoProc.port));
            players.back()->holdKeys({KEY_SPACE});
        }
        std::this_thread::sleep_for(1500ms);  // seated and playing
        std::vector<std::size_t> before;
        for (auto& p : players) before.push_back(p->frameCount());
        const long long cpu0 = kit::cpuTicks(demoProc.pid);
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu = static_cast<double>(kit::cpuTicks(demoProc.pid) - cpu0) / tick / s * 1000;
        double minFps = 1e9;
        for (std::size_t i = 0; i < players.size(); i++)
            minFps = std::min(minFps, static_cast<double>(players[i]->frameCount() - before[i]) / s);
        const double rss = kit::statusField(demoProc.pid, "VmRSS") / 1024.0;
        std::printf("| %d | %d | %.0f | %.1f | %.1f |\n", target, (target + 7) / 8, cpu, rss, minFps);
        std::fflush(stdout);
        if (minFps < 27) {
            fell = target;
            break;
        }
        lastCpu = cpu;
        lastRss = rss;
        lastHeld = target;
    }
    players.clear();
    kill(demoProc.pid, SIGTERM);
    waitpid(demoProc.pid, nullptr, 0);
    const std::string end = fell ? "below it at " + std::to_string(fell) : "the last step tried";
    if (lastHeld > 0)
        std::printf(
            "\nHeld 27 fps or more up to %d players (%s). Per player at %d: %.1f ms of CPU a second "
            "(%.2f%% of a core), %.2f MB of resident memory above the idle server's %.1f MB.\n",
            lastHeld, end.c_str(), lastHeld, lastCpu / lastHeld, lastCpu / lastHeld / 10,
            (lastRss - idleRss) / lastHeld, idleRss);
    else
        std::printf("\nEight players did not hold 27 fps.\n");
}

}  // namespace

namespace bench {

int worldsSuite(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    Options o;
    kit::OptionParser p(argv[0], "Shared worlds under load: the tick's jitter with 8 players, and players per "
                                 "machine on vellitor-demo.");
    p.value("--runs", "N", &o.runs, "runs of the jitter measurement (default 3)").atLeast(1);
    p.value("--seconds", "S", &o.seconds, "each run and each step (default 5)").atLeast(0.001);
    p.value("--max-players", "N", &o.maxPlayers, "the most players tried on the demo (default 160)").atLeast(0);
    p.value("--demo", "PATH", &o.demo, "the demo binary");
    p.flag(
        "--quick",
        [&o] {
            o.runs = 1;
            o.seconds = 1;
            o.maxPlayers = 16;
        },
        "one short run, at most 16 players");
    p.parseOrExit(argc, argv);
    std::printf("## Tick jitter: one sky, 8 players at 30 fps, %d runs of %.0f s\n\n", o.runs, o.seconds);
    std::vector<double> t50, t99, m50, m99, fps;
    for (int r = 0; r < o.runs; r++) {
        JitterRun j = jitterRun(o.seconds);
        t50.push_back(j.tick.p50);
        t99.push_back(j.tick.p99);
        m50.push_back(j.timer.p50);
        m99.push_back(j.timer.p99);
        fps.push_back(j.minFps);
    }
    std::printf("| | p50 ms | p99 ms |\n|---|---|---|\n");
    std::printf("| sky tick: interval off 33.3 ms by | %s | %s |\n", show(t50).c_str(), show(t99).c_str());
    std::printf("| limit: bare 30 Hz timer thread | %s | %s |\n", show(m50).c_str(), show(m99).c_str());
    std::printf("\nSlowest of the 8 players: %s frames a second.\n", show(fps, 1).c_str());
    std::fflush(stdout);
    capacity(o);
    return 0;
}

}  // namespace bench
