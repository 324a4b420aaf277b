// The shorter blocks of code of the documentation (the guide, docs/server.md,
// and the pages of docs/reference/), each with what it needs around it, so
// that the build compiles them against the server library as it is now. The
// docs tests check that every C++ block under docs/ is either one of the
// example files or found here, line for line (indentation aside). Compiled,
// never linked or run: the names the blocks take from their surroundings are
// only declared.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vellitor/audio.h"
#include "vellitor/server.h"
#include "vellitor/signals.h"
#include "vellitor/world.h"

// The blocks stay as the documentation shows them, comments aligned.
// clang-format off
namespace guide {


// Input.
void fire();
void aim(int x, int y);
void input(vellitor::Session& player, int& x) {
    vellitor::Input in = player.input();                  // once a frame
    if (in.pressed(vellitor::KEY_SPACE)) fire();          // once per press, however long it is held
    if (in.held(vellitor::KEY_LEFT)) x -= 4;              // every frame while held
    if (in.mouse.held(vellitor::MOUSE_LEFT)) aim(in.mouse.signedX(), in.mouse.signedY());
}

// Drawing: one function for every canvas.
struct World {
    int x = 0, y = 0, score = 0;
};
void render(const World& w, vellitor::Canvas& c) {
    c.fillScreen({0, 0, 40});
    c.fillRect(w.x, w.y, 20, 20, {255, 200, 0});
    vellitor::drawText(c, "SCORE " + std::to_string(w.score), 10, 10, 3, {255, 255, 255});
}
void drawing(vellitor::Session& player, const World& world) {
    render(world, player);                    // a game: the session is a Canvas

    vellitor::RecordingCanvas rec;            // a test: no socket, no client
    render(world, rec);
    EXPECT_EQ(rec.count(vellitor::DrawCall::Kind::FillScreen), 1u);  // read back what was drawn
}

// Sound.
void sound(vellitor::Session& player, const vellitor::Sound& theme) {
    const vellitor::Sound shot = vellitor::Sound::tone(880, 220, 0.15);
    vellitor::AudioPacer audio(30);              // the game's frame rate, as player.setFrameRate(30)
    audio.setMusic(theme, 0.5);                  // optional: looped under the effects
    for (;;) {
        vellitor::Input in = player.input();
        if (in.pressed(vellitor::KEY_SPACE)) audio.play(shot);
        // ... draw ...
        audio.send(player);                      // what is due now, mixed
        player.present();
    }
}

// A game's shape, for shared worlds.
struct MyGame {
    void join(vellitor::PlayerId player);   // a player came in: add a ship
    void leave(vellitor::PlayerId player);  // a player left: remove it
    void input(vellitor::PlayerId player, const vellitor::Input& in);  // in.held(), in.pressed(), in.mouse
    void tick();                            // advance the world by 1 / tickRate seconds
    // ... and whatever the players draw from, as plain data
};

// Shared worlds: each player's game.
void render(const MyGame& game, vellitor::PlayerId me, vellitor::Canvas& c);
void worlds(const vellitor::ServerOptions& options) {
    vellitor::WorldOptions rules;
    rules.tickRate = 30;                              // ticks a second
    rules.playersPerWorld = 8;                        // the ninth player opens world 2
    vellitor::Worlds<MyGame> worlds(rules);           // before the server, so that it outlives every game
    vellitor::Server server(options);
    server.run([&](vellitor::Session& player) {
        vellitor::Seat<MyGame> seat = worlds.join();  // a place in the first world with room
        for (;;) {
            seat.input(player.input());               // to the world's next tick, taps included
            std::shared_ptr<const MyGame> now = seat.state();
            render(*now, seat.player(), player);      // no lock held while drawing
            player.present();
        }
    });                                               // ~Seat: the world sees the leave
}

// Events every player hears once.
struct Arena {
    struct Crash { std::uint64_t tick; vellitor::PlayerId who; };
    std::uint64_t ticks = 0;
    std::vector<Crash> crashes;  // the last second's, oldest first
    void tick() {
        ticks++;
        // ... move everyone; when two ships meet: crashes.push_back({ticks, player});
        while (!crashes.empty() && crashes.front().tick + 30 <= ticks) crashes.erase(crashes.begin());
    }
    // ... join, leave, input as for any world
};
void events(vellitor::Session& player, vellitor::Seat<Arena>& seat, vellitor::AudioPacer& audio,
            const vellitor::Sound& myCrash, const vellitor::Sound& farCrash) {
std::uint64_t heardUpTo = seat.state()->ticks;  // from joining on
for (;;) {
    seat.input(player.input());
    std::shared_ptr<const Arena> now = seat.state();
    for (const Arena::Crash& c : now->crashes)
        if (c.tick > heardUpTo) audio.play(c.who == seat.player() ? myCrash : farCrash);
    heardUpTo = now->ticks;
    // ... draw from *now ...
    audio.send(player);
    player.present();
}
}

// Errors and the log.
void errors(vellitor::Server& server) {
    server.onError([](const std::string& peer, const vellitor::Error& e) {
        vellitor::logLine("mygame: " + std::string(e.what()));  // what() starts with the peer
        (void)peer;
    });
}

// The health port's metrics, with the worlds' own.
void metrics(vellitor::Server& server, vellitor::Worlds<MyGame>& skies) {
    server.onMetrics([&](std::string& out) { skies.metrics(out); });
}

// Encrypted play.
vellitor::ServerOptions encrypted() {
    vellitor::ServerOptions options;
    options.port = 7000;
    options.tlsCertificate = "/etc/vellitor/cert.pem";  // read once, by the constructor
    options.tlsKey = "/etc/vellitor/key.pem";
    options.tlsOnly = true;
    return options;
}

}  // namespace guide

// The reference: a canvas of one's own (docs/reference/draw.md).
namespace reference {
// Counts the shapes a frame draws, and draws nothing.
class ShapeCounter : public vellitor::Canvas {
public:
    std::size_t shapes = 0;

protected:
    void doFillScreen(vellitor::Color) override {}
    void doPoints(const vellitor::Point*, std::size_t n, vellitor::Color) override { shapes += n; }
    void doRects(bool, const vellitor::Rect*, std::size_t n) override { shapes += n; }
    void doEllipses(bool, const vellitor::Ellipse*, std::size_t n) override { shapes += n; }
    void doImage(int, int, int, int, const std::uint8_t*, std::size_t) override { shapes++; }
    void doSprite(const vellitor::Sprite&, int, int) override { shapes++; }
    void doFrame(const vellitor::Frame&) override {}
};
}  // namespace reference

// Stopping on SIGINT and SIGTERM.
namespace guide {
void game(vellitor::Session& player);
void stopping(const vellitor::ServerOptions& options) {
    vellitor::StopSignals signals;              // SIGINT and SIGTERM are caught from here on
    vellitor::Server server(options);
    auto watch = signals.watch(server);         // SIGINT or SIGTERM: server.stop()
    server.run(game);                           // returns once every game has ended
}                                               // the watch ends before the server
}  // namespace guide

// Your first game, as the guide and the README show it: the program's main.
#include <vellitor/server.h>

// A frame of the game, on any canvas: a player's session, or a test's RecordingCanvas.
void render(vellitor::Canvas& c, int x, int score) {
    c.fillScreen({0, 0, 40});                     // a whole frame every time
    c.fillRect(x, 220, 40, 40, {255, 200, 0});
    vellitor::drawText(c, "SCORE " + std::to_string(score), 10, 10, 3, {255, 255, 255});
}

int main() {
    vellitor::ServerOptions options;
    options.port = 7000;                          // 0: the system picks one, server.port() tells it
    vellitor::Server server(options);
    server.run([](vellitor::Session& player) {    // one game per player, each on a fiber of its own
        player.setFrameRate(30);
        int x = 300, score = 0;
        for (;;) {
            vellitor::Input in = player.input();  // never waits
            if (in.pressed(vellitor::KEY_ESCAPE)) return;
            if (in.held(vellitor::KEY_LEFT)) x -= 4;
            if (in.held(vellitor::KEY_RIGHT)) x += 4;
            if (in.pressed(vellitor::KEY_SPACE)) score++;
            render(player, x, score);             // a Session is a Canvas
            player.present();                     // sends the frame, keeps 30 a second
        }
    });
}
// clang-format on
