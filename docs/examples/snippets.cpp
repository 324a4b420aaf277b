// The server guide's shorter blocks of code (docs/server.md), each with what
// it needs around it, so that the build compiles them against the server
// library as it is now. The docs tests check that every C++ block of the
// guide is either one of the example files or found here, line for line
// (indentation aside). Compiled, never linked or run: the names the blocks
// take from their surroundings are only declared.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vellitor/audio.h"
#include "vellitor/canvas.h"
#include "vellitor/server.h"
#include "vellitor/signals.h"
#include "vellitor/text.h"
#include "vellitor/world.h"

// The blocks stay as the guide shows them, comments aligned.
// clang-format off
namespace guide {

// A game's shape, for shared worlds.
struct MyGame {
    void join(vellitor::PlayerId player);   // a player came in: add a ship
    void leave(vellitor::PlayerId player);  // a player left: remove it
    void input(vellitor::PlayerId player, const vellitor::KeyboardReport&, const vellitor::MouseReport&);
    void tick();                            // advance the world by 1 / tickRate seconds
    // ... and whatever the players draw from, as plain data
};

// The health port's metrics, with the worlds' own.
void metrics(vellitor::Server& server, vellitor::Worlds<MyGame>& skies) {
    server.onMetrics([&](std::string& out) { skies.metrics(out); });
}

// Text.
void text(vellitor::Session& player, int score) {
    std::vector<vellitor::Rect> hud;
    vellitor::textRects(hud, "SCORE " + std::to_string(score), 10, 10, 3, {255, 255, 255});  // appends
    player.fillRects(hud);                                    // all the HUD's text in one packet or a few
    vellitor::drawText(player, "GAME OVER", 100, 200, 8, {255, 90, 110});  // at once, one fillRects
    int w = vellitor::textWidth("GAME OVER", 8);              // to centre it; textHeight(8) is 40
    (void)w;
}

// Keys pressed and released.
void fire();
void keys(vellitor::Session& player, int& x) {
    vellitor::Keys keys = player.keys();            // once a frame; never waits
    if (keys.pressed(vellitor::KEY_SPACE)) fire();  // once per press, however long Space is held
    if (keys.held(vellitor::KEY_LEFT)) x -= 4;      // every frame while held
}

// Sound effects.
void sound(vellitor::Session& player, const vellitor::Sound& theme) {
    const vellitor::Sound shot = vellitor::Sound::tone(880, 220, 0.15);
    vellitor::AudioPacer audio(30);              // as player.setFrameRate(30)
    audio.setMusic(theme, 0.5);                  // optional: looped under the effects
    for (;;) {
        if (player.keys().pressed(vellitor::KEY_SPACE)) audio.play(shot);
        // ... draw ...
        audio.send(player);                      // what is due now, mixed; nothing when nothing is
        player.present();
    }
}

// Testing a game without a client.
struct World {};
void canvas(vellitor::Session& player, const World& world) {
    void render(const World& w, vellitor::Canvas& c);

    vellitor::SessionCanvas screen(player);   // each call is the session's call of the same name
    render(world, screen);

    vellitor::Frame frame;                    // encoded once, sent to many with session.draw(frame)
    vellitor::FrameCanvas shared(frame);
    render(world, shared);

    vellitor::RecordingCanvas rec;            // in a test: no socket, no client
    render(world, rec);
    EXPECT_EQ(rec.count(vellitor::DrawCall::Kind::Sprite), 1u);
    auto hud = rec.rects(vellitor::DrawCall::Kind::FillRects);
    (void)hud;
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
    std::shared_ptr<const Arena> now = seat.state();
    for (const Arena::Crash& c : now->crashes)
        if (c.tick > heardUpTo) audio.play(c.who == seat.player() ? myCrash : farCrash);
    heardUpTo = now->ticks;
    // ... draw from *now ...
    audio.send(player);
    player.present();
}
}

}  // namespace guide

// Stopping on SIGINT and SIGTERM: a program's main, here only compiled.
namespace guide {
extern const vellitor::ServerOptions options;
void game(vellitor::Session& player);
}  // namespace guide
using guide::game;
using guide::options;

int main() {
    vellitor::StopSignals signals;              // SIGINT and SIGTERM are caught from here on
    vellitor::Server server(options);
    auto watch = signals.watch(server);         // SIGINT or SIGTERM: server.stop()
    server.run(game);                           // returns once every game has ended
}                                               // the watch ends before the server
// clang-format on
