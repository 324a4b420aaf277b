// vellitor-demo [PORT]: serves Meteor Storm to every Vellitor client that
// connects, each player in a game of their own.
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
#include "synth.h"
#include "vellitor/server.h"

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

void play(vellitor::Session& player) {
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
        // The newest reports, at once: present() asks for both with every
        // frame and reads them as they come, so no frame waits a round trip.
        const auto keys = player.latestKeyboard();
        const auto mouse = player.latestMouse();
        game.step(demo::readInput(keys.report, mouse.report));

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
    if (argc > 2 || (argc == 2 && !parsePort(argv[1], &options.port))) {
        std::fprintf(stderr, "usage: vellitor-demo [PORT]   (default %u; 0 picks a free port)\n",
                     kDefaultPort);
        return 2;
    }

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
        server->run(play);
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
