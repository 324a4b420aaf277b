// How many players at 640x480 and 30 frames per second this machine holds:
// one server on the library, real vellitor clients (headless, not saving
// frames), more players step by step until the rate a player gets falls
// below 29 frames per second. Each frame is a full-screen fill, 24 shapes
// and a 64x64 image, presented and paced at 30 fps.
//
//   vellitor_bench capacity [--max N] [--seconds S] [--client PATH]
//
// Prints, per step: players, frames per second per player (mean and the
// slowest player), and CPU time as a share of one core: the server process,
// all clients together, and the whole machine (from /proc/stat); the
// server's resident memory; and the round trip the sessions measure (mean
// over the players of Session::roundTrip()), which grows as the machine
// runs out of CPU.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/options.h"
#include "kit/proc.h"
#include "kit/process.h"
#include "suites.h"
#include "vellitor/server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kFps = 30, kEnough = 29;
constexpr int kWidth = 640, kHeight = 480, kMaxPlayers = 1024;

struct Options {
    int max = 256;
    double seconds = 5;
    std::string client = VELLITOR_CLIENT_PATH;
};

Options parse(int argc, char** argv) {
    Options o;
    kit::OptionParser p(argv[0], "How many players at 640x480 and 30 fps this machine holds, with real clients.");
    p.value("--max", "N", &o.max, "the most players tried (default 256, at most 1024)").atLeast(1);
    p.value("--seconds", "S", &o.seconds, "each step's measurement (default 5)").atLeast(0.001);
    p.value("--client", "PATH", &o.client, "the client binary");
    p.parseOrExit(argc, argv);
    o.max = std::min(o.max, kMaxPlayers);
    return o;
}

// Busy and total ticks of the whole machine, all cores.
std::pair<long long, long long> machineTicks() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    long long v, busy = 0, total = 0;
    in >> cpu;
    for (int i = 0; i < 8 && in >> v; i++) {
        total += v;
        if (i != 3 && i != 4) busy += v;  // not idle, not iowait
    }
    return {busy, total};
}

pid_t startClient(const std::string& binary, std::uint16_t port) {
    kit::Spawn spawn;
    spawn.argv = {binary, "127.0.0.1", std::to_string(port)};
    spawn.env = kit::environment({{"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}}, {"SDL_"});
    spawn.out = spawn.err = kit::kDevNull;
    return kit::spawn(spawn);
}

}  // namespace

namespace bench {

int capacitySuite(int argc, char** argv) {
    Options opts = parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);

    vellitor::ServerOptions so;
    so.width = kWidth;
    so.height = kHeight;
    so.maxPlayers = kMaxPlayers;
    so.maxPlayersPerAddress = 0;  // every player comes from loopback
    vellitor::Server server(so);
    server.onError([](const std::string&, const vellitor::Error&) {});  // clients are killed at the end

    std::deque<std::atomic<std::uint64_t>> frames(kMaxPlayers);
    std::deque<std::atomic<std::int64_t>> roundTripUs(kMaxPlayers);
    std::atomic<int> joined{0};
    std::vector<std::uint8_t> sprite(64 * 64 * 4);
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++) {
            std::uint8_t* p = &sprite[(y * 64 + x) * 4];
            p[0] = static_cast<std::uint8_t>(x * 4);
            p[1] = static_cast<std::uint8_t>(y * 4);
            p[2] = 128;
            p[3] = (x - 32) * (x - 32) + (y - 32) * (y - 32) < 900 ? 255 : 0;
        }

    std::thread serving([&] {
        server.run([&](vellitor::Session& player) {
            const auto index = static_cast<std::size_t>(joined++);
            std::atomic<std::uint64_t>& counter = frames[index];
            player.setFrameRate(kFps);
            std::vector<vellitor::Rect> shapes(24);
            for (std::uint32_t t = 0;; t++) {
                for (std::size_t i = 0; i < shapes.size(); i++)
                    shapes[i] = {static_cast<std::int16_t>((t * 3 + i * 25) % kWidth),
                                 static_cast<std::int16_t>((i * 20) % kHeight),
                                 20,
                                 12,
                                 {static_cast<std::uint8_t>(i * 10), 200, 50}};
                player.fillScreen({0, 0, static_cast<std::uint8_t>(t)});
                player.fillRects(std::vector<vellitor::Rect>(shapes.begin(), shapes.begin() + 16));
                std::vector<vellitor::Ellipse> ellipses;
                for (auto it = shapes.begin() + 16; it != shapes.end(); ++it)
                    ellipses.push_back({it->x, it->y, it->w, it->h, it->color});
                player.fillEllipses(ellipses);
                player.image(static_cast<int>(t % (kWidth - 64)), 200, 64, 64, sprite);
                player.present();
                roundTripUs[index] = player.roundTrip().count();
                counter++;
            }
        });
    });

    std::vector<pid_t> clients;
    std::printf("machine: %u cores, load average at start:", std::thread::hardware_concurrency());
    {
        std::ifstream la("/proc/loadavg");
        std::string a, b, c;
        la >> a >> b >> c;
        std::printf(" %s %s %s\n", a.c_str(), b.c_str(), c.c_str());
    }
    std::printf("%8s %10s %10s %10s %10s %10s %10s %10s\n", "players", "fps mean", "fps min", "server %",
                "clients %", "machine %", "server MB", "rtt ms");
    std::fflush(stdout);
    const long hz = sysconf(_SC_CLK_TCK);
    int lastGood = 0;
    for (int n = 1; n <= opts.max; n = n < 4 ? n * 2 : n < 16 ? n + 4 : n + 8) {
        while (static_cast<int>(clients.size()) < n) {
            pid_t pid = startClient(opts.client, server.port());
            if (pid < 0) {
                std::fprintf(stderr, "cannot start %s\n", opts.client.c_str());
                return 1;
            }
            clients.push_back(pid);
        }
        // Until every player has had its first frames, and a second more.
        auto deadline = Clock::now() + std::chrono::seconds(20);
        while (joined < n && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::seconds(1));

        std::vector<std::uint64_t> before(static_cast<std::size_t>(n));
        for (int i = 0; i < n; i++) before[i] = frames[i];
        long long serverBefore = kit::cpuTicks(getpid()), clientsBefore = 0;
        for (pid_t p : clients) clientsBefore += kit::cpuTicks(p);
        auto machineBefore = machineTicks();
        auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(opts.seconds));
        double dt = std::chrono::duration<double>(Clock::now() - t0).count();
        long long serverTicks = kit::cpuTicks(getpid()) - serverBefore, clientTicks = -clientsBefore;
        for (pid_t p : clients) clientTicks += kit::cpuTicks(p);
        auto machineAfter = machineTicks();

        double sum = 0, worst = 1e9, rtt = 0;
        for (int i = 0; i < n; i++) {
            double fps = static_cast<double>(frames[i] - before[i]) / dt;
            sum += fps;
            worst = std::min(worst, fps);
            rtt += static_cast<double>(roundTripUs[i]) / 1000 / n;
        }
        double mean = sum / n;
        double cores = static_cast<double>(std::thread::hardware_concurrency());
        double machine = 100.0 * cores * static_cast<double>(machineAfter.first - machineBefore.first) /
                         static_cast<double>(std::max(1LL, machineAfter.second - machineBefore.second));
        std::printf("%8d %10.1f %10.1f %10.1f %10.1f %10.1f %10.1f %10.2f\n", n, mean, worst,
                    100.0 * static_cast<double>(serverTicks) / hz / dt,
                    100.0 * static_cast<double>(clientTicks) / hz / dt, machine,
                    kit::statusField(0, "VmRSS") / 1024.0, rtt);
        std::fflush(stdout);
        if (mean < kEnough || joined < n) break;
        lastGood = n;
    }
    std::printf("holds %d players at %.0f fps (mean rate per player at least %.0f)\n", lastGood, kFps,
                kEnough);

    for (pid_t p : clients) kill(p, SIGKILL);
    for (pid_t p : clients) waitpid(p, nullptr, 0);
    server.stop();
    serving.join();
    return 0;
}

}  // namespace bench
