// vellitor_bench pipeline: a game on the server library played across a link
// that delays every byte (a delaying proxy on loopback, bandwidth unlimited),
// by a light client that answers at once and draws nothing, so the figures
// are the session's alone.
//
//   vellitor_bench pipeline [--runs N] [--seconds S] [--presses N] [--rtt MS,MS,...]
//                           [--demo PATH] [--quick]
//
// For each round trip, two ways of playing the same 30 fps game:
//   before: a session that waits for every KEEP_ALIVE (maxFramesAhead 1) and a
//           game that asks keyboard() and mouse() each frame, as games did;
//   after:  the pipelined session (the defaults) and input().
// Each frame is a clear and a 96x96 image that does not compress (37 KB).
// Prints per round trip and way: frames per second the client receives,
// input-to-frame latency (a key pressed in the client to the first frame
// drawn from it reaching the client), the session's measured round trip, and
// the most bytes a session held unanswered (sent and not yet answered, or
// buffered), before and after each present(); median and range over the runs.
// Then the demo (vellitor-demo) behind the same link: its frames per second
// and its bytes per player per second, by packet type.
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
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/delay_proxy.h"
#include "kit/fake_client.h"
#include "kit/options.h"
#include "kit/process.h"
#include "kit/stats.h"
#include "suites.h"
#include "vellitor/decode.h"
#include "vellitor/server.h"

using namespace vellitor::protocol;  // PKT_*, KEEP_ALIVE, the record lengths, ...

namespace {

namespace vs = vellitor;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kFps = 30;
const vs::Color kOff{0, 0, 80}, kOn{250, 250, 0};

struct Options {
    int runs = 3;
    double seconds = 2;
    int presses = 4;
    std::vector<int> rtts = {0, 20, 50, 100, 200};
    std::string demo;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Run {
    double fps = 0;
    std::vector<double> latencies;  // ms
    double roundTrip = 0;           // ms, as the session measured it
    std::size_t mostBytes = 0;
    int widest = 0;  // most frames unanswered
};

// One run of the test game at one round trip, one way.
Run play(int rtt, bool pipelined, const Options& opts) {
    vs::ServerOptions so;
    so.width = 128;
    so.height = 128;
    if (!pipelined) so.tuning.maxFramesAhead = 1;
    vs::Server server(so);
    server.onError([](const std::string&, const vs::Error&) {});
    std::atomic<std::size_t> most{0};
    std::atomic<int> widest{0};
    std::atomic<std::int64_t> roundTrip{0};
    // A 96x96 image that does not compress, about 37 KB a frame: the demo's
    // frames are about that size.
    std::vector<std::uint8_t> noise(96 * 96 * 4);
    std::mt19937 bits(7);
    for (auto& b : noise) b = static_cast<std::uint8_t>(bits());
    std::thread serving([&] {
        server.run([&](vs::Session& player) {
            player.setFrameRate(kFps);
            if (!pipelined) player.setFrameInput(false, false);
            for (;;) {
                bool held;
                if (pipelined) {
                    held = player.input().held(KEY_SPACE);
                } else {
                    held = player.keyboard().held(KEY_SPACE);
                    player.mouse();
                }
                player.fillScreen(held ? kOn : kOff);
                player.image(0, 0, 96, 96, noise);
                most = std::max(most.load(), player.inFlight().bytes);  // the frame buffered too
                player.present();
                most = std::max(most.load(), player.inFlight().bytes);
                widest = std::max(widest.load(), player.inFlight().frames);
                roundTrip = player.roundTrip().count();
            }
        });
    });
    Run run;
    {
        kit::DelayProxy proxy(server.port(), std::chrono::microseconds(rtt * 500));
        kit::FakeClient client(proxy.port());
        // Warm-up: the window opens as the round trip is measured.
        auto until = Clock::now() + 1s + 4 * std::chrono::milliseconds(rtt);
        while (Clock::now() < until) std::this_thread::sleep_for(10ms);
        auto from = Clock::now();
        std::size_t before = client.frameCount();
        std::this_thread::sleep_for(std::chrono::duration<double>(opts.seconds));
        run.fps = static_cast<double>(client.frameCount() - before) / (ms(Clock::now() - from) / 1000);

        std::mt19937 random(static_cast<unsigned>(rtt * 2 + pipelined));
        for (int i = 0; i < opts.presses; i++) {
            // Somewhere in a frame's slot, as a player would.
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 33333));
            auto pressed = Clock::now();
            client.holdKeys({KEY_SPACE});
            auto shows = [&](const vs::Color& c,
                             Clock::time_point after) -> std::optional<Clock::time_point> {
                for (const auto& f : client.frames())
                    if (f.at > after && f.clear && f.clear->r == c.r) return f.at;
                return std::nullopt;
            };
            std::optional<Clock::time_point> shown;
            auto deadline = pressed + 10s;
            while (!(shown = shows(kOn, pressed)) && Clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            if (shown) run.latencies.push_back(ms(*shown - pressed));
            auto released = Clock::now();
            client.holdKeys({});
            while (!shows(kOff, released) && Clock::now() < released + 10s) std::this_thread::sleep_for(1ms);
        }
        run.roundTrip = static_cast<double>(roundTrip.load()) / 1000;
        run.mostBytes = most;
        run.widest = widest;
        server.stop();
    }
    serving.join();
    return run;
}

// ---------------------------------------------------------------- the demo

void stopDemo(kit::Server& d) {
    if (d.pid <= 0) return;
    kill(d.pid, SIGTERM);
    if (!kit::waitExit(d.pid, 5s)) kit::killAndReap(d.pid);
}

void measureDemo(const Options& opts) {
    kit::Server demo = kit::startServer({opts.demo, "0"}, 10s);
    if (demo.port == 0) {
        std::printf("\nthe demo (%s) did not start; no demo figures\n", opts.demo.c_str());
        stopDemo(demo);
        return;
    }
    std::printf(
        "\nThe demo (vellitor-demo) behind the same link, a light client that holds no key; %.0f s "
        "per figure.\n\n",
        opts.seconds);
    std::printf("| Round trip | Frames/s | Bytes/s per player | Bytes per frame |\n|---|---|---|---|\n");
    std::vector<std::uint64_t> byType;
    for (int rtt : {0, 200}) {
        kit::Samples fps, rate, perFrame;
        for (int r = 0; r < opts.runs; r++) {
            kit::DelayProxy proxy(demo.port, std::chrono::microseconds(rtt * 500));
            kit::FakeClient client(proxy.port());
            std::this_thread::sleep_for(1s + 4 * std::chrono::milliseconds(rtt));
            auto from = Clock::now();
            std::size_t frames0 = client.frameCount();
            std::uint64_t bytes0 = client.bytesReceived();
            auto types0 = client.bytesByType();
            std::this_thread::sleep_for(std::chrono::duration<double>(opts.seconds));
            double dt = ms(Clock::now() - from) / 1000;
            double frames = static_cast<double>(client.frameCount() - frames0);
            double bytes = static_cast<double>(client.bytesReceived() - bytes0);
            fps.add(frames / dt);
            rate.add(bytes / dt);
            perFrame.add(frames > 0 ? bytes / frames : 0);
            if (rtt == 0 && r == 0) {
                auto types = client.bytesByType();
                byType.resize(256);
                for (int t = 0; t < 256; t++) byType[t] = types[t] - types0[t];
            }
        }
        std::printf("| %d ms | %s | %s | %s |\n", rtt, fps.text().c_str(), rate.text(0).c_str(),
                    perFrame.text(0).c_str());
    }
    std::uint64_t total = 0;
    for (auto b : byType) total += b;
    if (total > 0) {
        std::printf("\nWhat the bytes are (round trip 0 ms, first run):");
        std::vector<std::pair<std::uint64_t, int>> order;
        for (int t = 0; t < 256; t++)
            if (byType[t] > 0) order.push_back({byType[t], t});
        std::sort(order.rbegin(), order.rend());
        for (auto [b, t] : order) {
            const char* name = vs::protocol::packetName(static_cast<std::uint8_t>(t));
            std::printf(" %s %.1f%%", name ? name : "?",
                        100.0 * static_cast<double>(b) / static_cast<double>(total));
        }
        std::printf("\n");
    }
    stopDemo(demo);
}

Options parse(int argc, char** argv) {
    Options o;
#ifdef VELLITOR_DEMO_PATH
    o.demo = VELLITOR_DEMO_PATH;
#endif
    kit::OptionParser p(argv[0], "A 30 fps game on the server library across a delaying link, before and after "
                                 "pipelining;\nthen the demo behind the same link.");
    p.value("--runs", "N", &o.runs, "runs of each round trip and way (default 3)").atLeast(1);
    p.value("--seconds", "S", &o.seconds, "frames of each run (default 2)").atLeast(0.001);
    p.value("--presses", "N", &o.presses, "key presses of each run (default 4)").atLeast(1);
    p.value("--rtt", "MS,MS,...", &o.rtts, "round trips (default 0,20,50,100,200)").atLeast(0);
    p.value("--demo", "PATH", &o.demo, "the demo binary; \"\" leaves the demo out");
    p.flag(
        "--quick",
        [&o] {
            o.runs = 1;
            o.seconds = 1;
            o.presses = 2;
            o.rtts = {0, 50, 200};
        },
        "one short run at 0, 50 and 200 ms");
    p.parseOrExit(argc, argv);
    return o;
}

}  // namespace

namespace bench {

int pipelineSuite(int argc, char** argv) {
    Options opts = parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    std::printf(
        "A 30 fps game across a delaying link: %d run(s), %.1f s of frames and %d key presses each.\n"
        "before: waits for every KEEP_ALIVE and asks keyboard() and mouse() each frame; after: "
        "pipelined, input().\n\n",
        opts.runs, opts.seconds, opts.presses);
    std::printf(
        "| Round trip | Way | Frames/s | Key to frame, ms | Measured round trip, ms | Most bytes unanswered "
        "| "
        "Most frames unanswered |\n|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    for (int rtt : opts.rtts) {
        for (bool pipelined : {false, true}) {
            kit::Samples fps, latency, roundTrip, bytes, frames;
            for (int r = 0; r < opts.runs; r++) {
                Run run = play(rtt, pipelined, opts);
                fps.add(run.fps);
                for (double l : run.latencies) latency.add(l);
                roundTrip.add(run.roundTrip);
                bytes.add(static_cast<double>(run.mostBytes));
                frames.add(run.widest);
            }
            std::printf("| %d ms | %s | %s | %s | %s | %s | %s |\n", rtt, pipelined ? "after" : "before",
                        fps.text().c_str(), latency.text(0).c_str(), roundTrip.text().c_str(),
                        bytes.text(0).c_str(), frames.text(0).c_str());
            std::fflush(stdout);
        }
    }
    if (!opts.demo.empty()) measureDemo(opts);
    return 0;
}

}  // namespace bench
