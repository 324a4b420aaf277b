// vellitor-demo [--solo] [PORT]: serves Meteor Storm to every Vellitor
// client that connects: up to 8 players share one sky, the next 8 the next
// sky; with --solo each player has a game of their own.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "game.h"
#include "sky.h"
#include "synth.h"
#include "vellitor/server.h"
#include "vellitor/world.h"

namespace {

constexpr std::uint16_t kDefaultPort = 7000;
constexpr const char* kHost = "127.0.0.1";

// Draws the game straight into a session's frame.
class SessionCanvas : public demo::Canvas {
public:
    explicit SessionCanvas(vellitor::Session& s) : s_(s) {}
    void fillScreen(demo::Color c) override { s_.fillScreen(c); }
    void points(demo::Color c, const std::vector<demo::Point>& pts) override { s_.points(c, pts); }
    void fillRects(const std::vector<demo::Shape>& r) override { s_.fillRects(r); }
    void drawRects(const std::vector<demo::Shape>& r) override { s_.drawRects(r); }
    void fillEllipses(const std::vector<demo::Shape>& e) override { s_.fillEllipses(e); }
    void drawEllipses(const std::vector<demo::Shape>& e) override { s_.drawEllipses(e); }
    void image(int x, int y, int w, int h, const std::vector<std::uint8_t>& rgba) override {
        s_.image(x, y, w, h, rgba);
    }

private:
    vellitor::Session& s_;
};

// One player alone in a game of their own, stepped by the player's frames.
void playSolo(vellitor::Session& player) {
    std::fprintf(stderr, "vellitor-demo: %s joined\n", player.peer().c_str());
    demo::Game game(std::random_device{}());
    demo::Synth synth;
    demo::AudioPacer pacer(demo::kFps);
    SessionCanvas canvas(player);
    std::string title;

    player.setFrameRate(demo::kFps);
    player.setWindowPosition(demo::kWindowX, demo::kWindowY);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        auto keys = player.keyboard();
        auto mouse = player.mouse();
        game.step(demo::readInput(keys, mouse));

        demo::Size size = game.size();
        if (size.width != player.width() || size.height != player.height())
            player.setWindowSize(size.width, size.height);
        if (game.homeRequested()) player.setWindowPosition(demo::kWindowX, demo::kWindowY);
        if (std::string t = game.title(); t != title) {
            player.setWindowTitle(t);
            title = t;
        }
        game.render(canvas);

        for (demo::Sound s : game.sounds()) synth.play(s);
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (std::size_t n = pacer.due(elapsed.count()); n > 0) player.audio(synth.render(n));
        player.present();
    }
}

// One player in a shared sky: the sky ticks on its own thread; this thread
// posts the player's reports and draws its own view of the newest state.
void playShared(vellitor::Session& player, vellitor::Worlds<demo::Sky>& skies) {
    vellitor::Seat<demo::Sky> seat = skies.join();
    const demo::PlayerId me = seat.player();
    const int sky = seat.world();
    std::fprintf(stderr, "vellitor-demo: %s joined sky %d as player %u\n", player.peer().c_str(), sky, me);
    demo::Synth synth;
    demo::AudioPacer pacer(demo::kFps);
    SessionCanvas canvas(player);
    demo::View view;
    demo::Input before;
    std::string title;
    std::uint64_t heardUpTo = seat.state()->ticks;

    player.setFrameRate(demo::kFps);
    player.setWindowPosition(demo::kWindowX, demo::kWindowY);
    const auto start = std::chrono::steady_clock::now();
    try {
        for (;;) {
            vellitor::KeyboardReport keys = player.keyboard();
            vellitor::MouseReport mouse = player.mouse();
            // The window is this player's own: its size and place change here.
            const demo::Input in = demo::readInput(keys, mouse);
            if (in.resize && !before.resize) {
                view.size = view.size == demo::kSmall ? demo::kLarge : demo::kSmall;
                synth.play(demo::Sound::Resize);
            }
            if (in.home && !before.home) player.setWindowPosition(demo::kWindowX, demo::kWindowY);
            before = in;
            view.pointerX = in.mouseX;
            view.pointerY = in.mouseY;
            // The sky wants the pointer in its own coordinates.
            mouse.x = static_cast<std::uint16_t>(in.mouseX + static_cast<int>(view.camera.x));
            mouse.y =
                static_cast<std::uint16_t>(in.mouseY - demo::kHudHeight + static_cast<int>(view.camera.y));
            seat.input(keys, mouse);

            std::shared_ptr<const demo::Sky> now = seat.state();
            view.camera = demo::cameraFor(*now, me, view.size);
            if (view.size.width != player.width() || view.size.height != player.height())
                player.setWindowSize(view.size.width, view.size.height);
            if (std::string t = now->title(me); t != title) {
                player.setWindowTitle(t);
                title = t;
            }
            demo::renderView(*now, me, view, canvas);

            for (const demo::Heard& h : now->heard)
                if (h.tick > heardUpTo && (h.player == 0 || h.player == me)) synth.play(h.sound);
            heardUpTo = now->ticks;
            std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            if (std::size_t n = pacer.due(elapsed.count()); n > 0) player.audio(synth.render(n));
            player.present();
        }
    } catch (const vellitor::Error&) {
        std::fprintf(stderr, "vellitor-demo: player %u left sky %d\n", me, sky);
        throw;
    }
}

bool parsePort(const char* text, std::uint16_t* port) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 0 || v > 65535) return false;
    *port = static_cast<std::uint16_t>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    vellitor::ServerOptions options;
    options.host = kHost;
    options.port = kDefaultPort;
    options.width = demo::kSmall.width;
    options.height = demo::kSmall.height;
    bool solo = false;
    bool usage = false;
    int ports = 0;
    for (int i = 1; i < argc; i++) {
        if (std::string(argv[i]) == "--solo")
            solo = true;
        else if (ports++ > 0 || !parsePort(argv[i], &options.port))
            usage = true;
    }
    if (usage) {
        std::fprintf(stderr,
                     "usage: vellitor-demo [--solo] [PORT]   (default %u; 0 picks a free port)\n"
                     "  up to %d players share a sky; --solo gives each player a game of their own\n",
                     kDefaultPort, demo::kMaxPlayers);
        return 2;
    }
    // Before the server, so that every session ends before the skies go.
    vellitor::WorldOptions rules;
    rules.tickRate = demo::kFps;
    rules.playersPerWorld = demo::kMaxPlayers;
    vellitor::Worlds<demo::Sky> skies(
        rules, [](vellitor::WorldId id) { return demo::Sky(std::random_device{}(), id); });

    // Every thread, the server's included, inherits this mask; only the
    // waiter below takes the signals. A shell starts background jobs with
    // SIGINT ignored; sigwait wants them on their defaults.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGINT);
    sigaddset(&quit, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &quit, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<vellitor::Server> server;
    try {
        server = std::make_unique<vellitor::Server>(options);
    } catch (const vellitor::Error& e) {
        std::fprintf(stderr, "vellitor-demo: %s\n", e.what());
        return 1;
    }
    server->onError([](const std::string& peer, const vellitor::Error& e) {
        if (e.code() == vellitor::ErrorCode::Closed)
            std::fprintf(stderr, "vellitor-demo: %s left\n", peer.c_str());
        else
            std::fprintf(stderr, "vellitor-demo: %s: %s\n", peer.c_str(), e.what());
    });
    std::printf("vellitor-demo listening on %s:%u\n", kHost, server->port());
    std::fflush(stdout);

    std::atomic<bool> finished{false};
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&quit, &sig);
        if (!finished) server->stop();
    });

    int status = 0;
    try {
        if (solo)
            server->run(playSolo);
        else
            server->run([&](vellitor::Session& player) { playShared(player, skies); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vellitor-demo: %s\n", e.what());
        status = 1;
    }
    // run() is over: by a signal, or by a failure that leaves the waiter waiting.
    finished = true;
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    server.reset();
    std::fprintf(stderr, "vellitor-demo: stopped\n");
    return status;
}
