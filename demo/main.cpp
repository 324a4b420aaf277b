// vellitor-demo [OPTIONS] [PORT]: serves Meteor Storm to every Vellitor
// client that connects: up to 8 players share one sky, the next 8 the next
// sky; with --solo each player has a sky of their own, with three lives: one
// game either way (demo/sky.h). Behind a load balancer it takes PROXY headers
// from it, answers health checks and drains on SIGTERM (see docs/deploy.md).
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "game.h"
#include "sky.h"
#include "synth.h"
#include "vellitor/audio.h"
#include "vellitor/input.h"
#include "vellitor/server.h"
#include "vellitor/signals.h"
#include "vellitor/world.h"

namespace {

constexpr std::uint16_t kDefaultPort = 7000;
constexpr const char* kHost = "127.0.0.1";

// One player's game: a seat in a sky (a shared world, ticked on its own
// clock on one of the library's event loops; alone in it with --solo), and
// the player's own window onto it. Each frame posts the player's newest keys
// and mouse to the sky, draws its view of the newest state, and sends the
// sound that is due. It runs on a fiber: everything it keeps is in its own
// objects here, and it waits only inside the session's calls.
void play(vellitor::Session& player, vellitor::Worlds<demo::Sky>& skies, bool shared) {
    vellitor::Seat<demo::Sky> seat = skies.join();
    const demo::PlayerId me = seat.player();
    const int sky = seat.world();
    // A shared sky logs who joins and leaves it; a game of one's own is counted, not logged.
    if (shared)
        vellitor::logLine("vellitor-demo: " + player.peer() + " joined sky " + std::to_string(sky) +
                          " as player " + std::to_string(me));
    demo::Synth synth;
    vellitor::AudioPacer pacer(demo::kFps);
    demo::View view;
    // What changes every frame keeps its memory from frame to frame.
    std::string title, nextTitle;
    std::vector<std::uint8_t> samples;  // a frame's sound
    std::uint64_t heardUpTo = seat.state()->ticks;

    player.setFrameRate(demo::kFps);
    player.setWindowPosition(demo::kWindowX, demo::kWindowY);
    const auto start = std::chrono::steady_clock::now();
    try {
        for (;;) {
            // The newest input, at once: present() asks for it with every
            // frame. The keys pressed since the last frame move the window,
            // which is this player's own; the sky gets the rest.
            vellitor::Input in = player.input();
            if (demo::pressed(in.keys, demo::kResizeKeys)) {
                view.size = view.size == demo::kSmall ? demo::kLarge : demo::kSmall;
                synth.play(demo::Sound::Resize);
            }
            if (demo::pressed(in.keys, demo::kHomeKeys))
                player.setWindowPosition(demo::kWindowX, demo::kWindowY);
            view.pointerX = in.mouse.signedX();
            view.pointerY = in.mouse.signedY();
            // The sky wants the pointer in its own coordinates.
            in.mouse.x = static_cast<std::uint16_t>(view.pointerX + static_cast<int>(view.camera.x));
            in.mouse.y = static_cast<std::uint16_t>(view.pointerY - demo::kHudHeight +
                                                    static_cast<int>(view.camera.y));
            seat.input(in);

            std::shared_ptr<const demo::Sky> now = seat.state();
            view.camera = demo::cameraFor(*now, me, view.size);
            if (view.size.width != player.width() || view.size.height != player.height())
                player.setWindowSize(view.size.width, view.size.height);
            // A draining server says so, so that the player knows why the
            // game will end.
            now->title(me, nextTitle);
            if (player.draining()) nextTitle += " - server restarting";
            if (nextTitle != title) {
                player.setWindowTitle(nextTitle);
                title.swap(nextTitle);
            }
            demo::renderView(*now, me, view, player);

            for (const demo::Heard& h : now->heard)
                if (h.tick > heardUpTo && (h.player == 0 || h.player == me)) synth.play(h.sound);
            heardUpTo = now->ticks;
            // The samples the pacer says are due, made by the game's own synthesiser.
            std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            if (std::size_t n = pacer.due(elapsed.count()); n > 0) {
                synth.render(n, samples);
                player.audio(samples);
            }
            player.present();
        }
    } catch (const vellitor::Error&) {
        if (shared)
            vellitor::logLine("vellitor-demo: player " + std::to_string(me) + " left sky " +
                              std::to_string(sky));
        throw;
    }
}

bool parseNumber(const char* text, long lo, long hi, long* out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

struct DemoOptions {
    vellitor::ServerOptions server;
    bool solo = false;
    long drainSeconds = 0;  // SIGTERM: 0 stops at once
};

bool parseArgs(int argc, char** argv, DemoOptions* demoOptions) {
    vellitor::ServerOptions* options = &demoOptions->server;
    bool havePort = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const bool valued = i + 1 < argc;
        long v = 0;
        if (a == "--solo") {
            demoOptions->solo = true;
        } else if (a == "--max-players" && valued && parseNumber(argv[i + 1], 1, 100000, &v)) {
            options->maxPlayers = static_cast<int>(v);
            i++;
        } else if (a == "--max-per-address" && valued && parseNumber(argv[i + 1], 0, 100000, &v)) {
            options->maxPlayersPerAddress = static_cast<int>(v);
            i++;
        } else if (a == "--host" && valued && argv[i + 1][0] != '\0') {
            options->host = argv[++i];
        } else if (a == "--health-port" && valued && parseNumber(argv[i + 1], 0, 65535, &v)) {
            options->healthPort = static_cast<int>(v);
            i++;
        } else if (a == "--proxy-from" && valued && argv[i + 1][0] != '\0') {
            options->proxyFrom.push_back(argv[++i]);
        } else if (a == "--proxy-only") {
            options->proxyOnly = true;
        } else if (a == "--tls-cert" && valued && argv[i + 1][0] != '\0') {
            options->tlsCertificate = argv[++i];
        } else if (a == "--tls-key" && valued && argv[i + 1][0] != '\0') {
            options->tlsKey = argv[++i];
        } else if (a == "--tls-only") {
            options->tlsOnly = true;
        } else if (a == "--drain-seconds" && valued && parseNumber(argv[i + 1], 0, 86400, &v)) {
            demoOptions->drainSeconds = v;
            i++;
        } else if (a == "--port" && valued && !havePort && parseNumber(argv[i + 1], 0, 65535, &v)) {
            options->port = static_cast<std::uint16_t>(v);
            havePort = true;
            i++;
        } else if (!havePort && parseNumber(argv[i], 0, 65535, &v)) {
            options->port = static_cast<std::uint16_t>(v);
            havePort = true;
        } else {
            return false;
        }
    }
    return true;
}

// One line a minute with what happened, when anything did: routine events
// are counted, not logged one by one.
void summary(const vellitor::ServerStats& now, vellitor::ServerStats& before) {
    auto d = [](std::uint64_t a, std::uint64_t b) { return static_cast<unsigned long long>(a - b); };
    if (now.connections == before.connections && now.left == before.left && now.failed == before.failed)
        return;
    char line[512];
    std::snprintf(
        line, sizeof(line),
        "vellitor-demo: %d playing; in the last minute %llu joined, %llu left, %llu failed (%llu of "
        "them without answering their first frame), %llu turned away (full), %llu turned away (too "
        "many from their address), %llu health checks, %llu bad and %llu slow greetings, %llu "
        "evicted while greeting",
        now.players, d(now.joined, before.joined), d(now.left, before.left), d(now.failed, before.failed),
        d(now.firstReplyTimeouts, before.firstReplyTimeouts), d(now.turnedAway, before.turnedAway),
        d(now.addressFull, before.addressFull), d(now.healthChecks, before.healthChecks),
        d(now.badGreetings, before.badGreetings), d(now.slowGreetings, before.slowGreetings),
        d(now.evicted, before.evicted));
    vellitor::logLine(line);
    before = now;
}

}  // namespace

int main(int argc, char** argv) {
    DemoOptions demoOptions;
    vellitor::ServerOptions& options = demoOptions.server;
    options.host = kHost;
    options.port = kDefaultPort;
    options.width = demo::kSmall.width;
    options.height = demo::kSmall.height;
    const bool help = argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h");
    if (help || !parseArgs(argc, argv, &demoOptions)) {
        std::fprintf(
            help ? stdout : stderr,
            "usage: vellitor-demo [--solo] [--max-players N] [--max-per-address N]\n"
            "                     [--host ADDR] [--health-port P] [--proxy-from ADDR]... [--proxy-only]\n"
            "                     [--tls-cert FILE --tls-key FILE [--tls-only]]\n"
            "                     [--drain-seconds S] [[--port] PORT]\n"
            "  PORT               where players connect (default %u; 0 picks a free port)\n"
            "  --solo             each player in a sky of their own, with lives (default: up to %d\n"
            "                     share a sky)\n"
            "  --max-players N    players at once (default %d)\n"
            "  --max-per-address N  players at once from one address (default %d; 0: no bound);\n"
            "                     behind --proxy-from, the address its PROXY header names\n"
            "  --host ADDR        address to listen on (default %s)\n"
            "  --health-port P    GET /healthz and /metrics over HTTP on this port (0 picks one)\n"
            "  --proxy-from ADDR  a load balancer whose connections start with a PROXY header\n"
            "  --proxy-only       with --proxy-from: refuse every connection not from a balancer\n"
            "  --tls-cert FILE, --tls-key FILE\n"
            "                     take TLS too, with this certificate chain and key (PEM); players\n"
            "                     connect with vellitor tls:HOST PORT\n"
            "  --tls-only         with a certificate: refuse plaintext\n"
            "  --drain-seconds S  on SIGTERM take no new players and close the games left after S\n"
            "                     seconds (default 0: at once); a second SIGTERM closes at once\n",
            kDefaultPort, demo::kMaxPlayers, options.maxPlayers, options.maxPlayersPerAddress,
            kHost);
        return help ? 0 : 2;
    }
    // A descriptor per player and per connection still greeting.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // SIGINT and SIGTERM caught from here on: one that comes before the
    // watch below is kept for it.
    std::optional<vellitor::StopSignals> signals;
    try {
        signals.emplace();
    } catch (const vellitor::Error& e) {
        std::fprintf(stderr, "vellitor-demo: %s\n", e.what());
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    // Before the server, so that every session ends before the skies go.
    // Alone, a player has a sky of their own, with lives.
    const bool solo = demoOptions.solo;
    vellitor::WorldOptions worlds;
    worlds.tickRate = demo::kFps;
    worlds.playersPerWorld = solo ? 1 : demo::kMaxPlayers;
    demo::Rules rules;
    rules.lives = solo ? demo::kLives : 0;
    vellitor::Worlds<demo::Sky> skies(
        worlds, [rules](vellitor::WorldId id) { return demo::Sky(std::random_device{}(), id, rules); });

    std::unique_ptr<vellitor::Server> server;
    try {
        server = std::make_unique<vellitor::Server>(options);
    } catch (const vellitor::Error& e) {
        vellitor::logLine(std::string("vellitor-demo: ") + e.what());
        vellitor::flushLog(std::chrono::seconds(1));
        return 1;
    }
    // Players who leave are counted (stats()), not reported; the message of
    // any error names the peer already.
    server->onError([](const std::string&, const vellitor::Error& e) {
        if (e.code() != vellitor::ErrorCode::Closed)
            vellitor::logLine(std::string("vellitor-demo: ") + e.what());
    });
    server->onMetrics([&skies](std::string& out) { skies.metrics(out); });
    std::printf("vellitor-demo listening on %s:%u\n", options.host.c_str(), server->port());
    if (server->healthPort() != 0)
        std::printf("vellitor-demo health and metrics on http://%s:%u/healthz and /metrics\n",
                    options.host.c_str(), server->healthPort());
    std::fflush(stdout);

    // The first SIGTERM drains, when asked to; SIGINT, and a SIGTERM while
    // draining, stop at once.
    std::optional<vellitor::StopSignals::Watch> watch;
    watch.emplace(signals->watch(
        *server, std::chrono::seconds(demoOptions.drainSeconds),
        [&](int, vellitor::StopSignals::Action action) {
            if (action != vellitor::StopSignals::Action::Drain) return;
            vellitor::logLine("vellitor-demo: draining: " + std::to_string(server->stats().players) +
                              " playing, no new players, closing in " +
                              std::to_string(demoOptions.drainSeconds) + " s (SIGTERM again: now)");
        }));
    // A summary a minute, until run() is over.
    std::mutex finishedMutex;
    std::condition_variable finishedChanged;
    bool finished = false;
    std::thread summaries([&] {
        vellitor::ServerStats before;
        std::unique_lock<std::mutex> lock(finishedMutex);
        while (!finishedChanged.wait_for(lock, std::chrono::minutes(1), [&] { return finished; }))
            summary(server->stats(), before);
    });

    int status = 0;
    try {
        server->run([&](vellitor::Session& player) { play(player, skies, !solo); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vellitor-demo: %s\n", e.what());
        status = 1;
    }
    // run() is over: by a signal, or by a failure that leaves the watch waiting.
    {
        std::lock_guard<std::mutex> lock(finishedMutex);
        finished = true;
    }
    finishedChanged.notify_all();
    summaries.join();
    watch.reset();
    server.reset();
    vellitor::logLine("vellitor-demo: stopped");
    vellitor::flushLog(std::chrono::seconds(1));
    return status;
}
