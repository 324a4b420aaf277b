// The demo's game without the network: collisions, scoring, controls, the
// two window layouts, and the pacing of its audio stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "game.h"
#include "synth.h"
#include "vellitor/audio.h"
#include "vellitor/canvas.h"

using namespace vellitor::protocol;  // PKT_*, KEEP_ALIVE, the record lengths, ...

using namespace demo;
namespace proto = vellitor::protocol;
using Kind = vellitor::DrawCall::Kind;

namespace {

// A game where nothing appears unless a test puts it there.
Game quietGame() {
    Game g(1);
    g.world.spawning = false;
    return g;
}

bool made(const Game& g, Sound s) {
    return std::find(g.sounds().begin(), g.sounds().end(), s) != g.sounds().end();
}

TEST(DemoGame, CirclesTouchOnlyWhenTheyOverlap) {
    struct Case {
        Vec a;
        float ra;
        Vec b;
        float rb;
        bool touching;
    };
    const Case cases[] = {
        {{0, 0}, 5, {0, 0}, 5, true},     // same centre
        {{0, 0}, 5, {9.9f, 0}, 5, true},  // just overlapping
        {{0, 0}, 5, {10, 0}, 5, false},   // edges meet
        {{0, 0}, 5, {7, 7}, 5, true},     // diagonal: 9.9 apart
        {{0, 0}, 5, {7.1f, 7.1f}, 5, false},   {{100, 50}, 13, {100, 80}, 18, true},
        {{100, 50}, 13, {100, 82}, 18, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.a.x << "," << c.a.y << ") r" << c.ra << " vs (" << c.b.x
                                        << "," << c.b.y << ") r" << c.rb);
        EXPECT_EQ(touching(c.a, c.ra, c.b, c.rb), c.touching);
        EXPECT_EQ(touching(c.b, c.rb, c.a, c.ra), c.touching);
    }
}

TEST(DemoGame, CoordinatesRoundHalfAwayFromZeroAndClampToAField) {
    struct Case {
        float v;
        int s, u;
    };
    const Case cases[] = {
        {0, 0, 0},
        {0.49999997f, 0, 0},  // v + 0.5 would round up to 1 in floats
        {0.5f, 1, 1},
        {-0.49999997f, 0, 0},
        {-0.5f, -1, 0},
        {2.5f, 3, 3},
        {-2.5f, -3, 0},
        {8388607.5f, 32767, 65535},  // the largest float with a fraction
        {32767.49f, 32767, 32767},
        {32767.5f, 32767, 32768},
        {65535.5f, 32767, 65535},
        {-32768.49f, -32768, 0},
        {-32768.5f, -32768, 0},
        {1e30f, 32767, 65535},
        {-1e30f, -32768, 0},
        {NAN, -32768, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(s16(c.v), c.s);
        EXPECT_EQ(u16(c.v), c.u);
    }
    // As lround would: the thousand floats either side of each half, and
    // every quarter and its neighbours across the range.
    auto viaLround = [](float v, long lo, long hi) { return std::clamp(std::lround(v), lo, hi); };
    for (float half : {-32767.5f, -2.5f, -1.5f, -0.5f, 0.5f, 1.5f, 2.5f, 32766.5f, 65534.5f}) {
        float v = half;
        for (int i = 0; i < 1000; i++) v = std::nextafter(v, -1e9f);
        for (int i = 0; i < 2000; i++, v = std::nextafter(v, 1e9f)) {
            ASSERT_EQ(s16(v), viaLround(v, -32768, 32767)) << v;
            ASSERT_EQ(u16(v), viaLround(v, 0, 65535)) << v;
        }
    }
    for (float v = -70000; v < 70000; v += 0.25f) {
        for (float w : {v, std::nextafter(v, -1e9f), std::nextafter(v, 1e9f)}) {
            ASSERT_EQ(s16(w), viaLround(w, -32768, 32767)) << w;
            ASSERT_EQ(u16(w), viaLround(w, 0, 65535)) << w;
        }
    }
}

TEST(DemoGame, HitsScoreAndCostLives) {
    const Vec ship{320, 400};
    struct Case {
        const char* name;
        std::vector<Meteor> meteors;
        std::vector<Bolt> bolts;
        std::vector<Star> stars;
        float shield;
        int lives;
        int score, livesAfter;
        bool over;
        std::size_t meteorsLeft;
        std::vector<Sound> sounds;
    };
    const Case cases[] = {
        {"bolt hits a small meteor",
         {{{100, 100}, {}, 0}},
         {{{100, 115}, {}}},
         {},
         0,
         3,
         30,
         3,
         false,
         0,
         {Sound::Boom}},
        {"bolt hits a large meteor",
         {{{100, 100}, {}, 2}},
         {{{129, 100}, {}}},
         {},
         0,
         3,
         10,
         3,
         false,
         0,
         {Sound::Boom}},
        {"bolt misses by a pixel", {{{100, 100}, {}, 2}}, {{{131, 100}, {}}}, {}, 0, 3, 0, 3, false, 1, {}},
        {"one bolt, one meteor of two",
         {{{100, 100}, {}, 0}, {{105, 100}, {}, 0}},
         {{{100, 100}, {}}},
         {},
         0,
         3,
         30,
         3,
         false,
         1,
         {Sound::Boom}},
        {"ship catches a star",
         {},
         {},
         {{{330, 410}, {}, 0}},
         0,
         3,
         kStarPoints,
         3,
         false,
         0,
         {Sound::Catch}},
        {"meteor hits the ship", {{{320, 425}, {}, 1}}, {}, {}, 0, 3, 0, 2, false, 0, {Sound::Hit}},
        {"shield lets a meteor through", {{{320, 425}, {}, 1}}, {}, {}, 1.0f, 3, 0, 3, false, 1, {}},
        {"last life ends the game",
         {{{320, 400}, {}, 0}},
         {},
         {},
         0,
         1,
         0,
         0,
         true,
         0,
         {Sound::Hit, Sound::GameOver}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Game g = quietGame();
        g.world.ship = ship;
        g.world.meteors = c.meteors;
        g.world.bolts = c.bolts;
        g.world.stars = c.stars;
        g.world.shield = c.shield;
        g.world.lives = c.lives;
        g.step({});
        EXPECT_EQ(g.world.score, c.score);
        EXPECT_EQ(g.world.lives, c.livesAfter);
        EXPECT_EQ(g.world.over, c.over);
        EXPECT_EQ(g.world.meteors.size(), c.meteorsLeft);
        for (Sound s : c.sounds) EXPECT_TRUE(made(g, s)) << "sound " << static_cast<int>(s);
        EXPECT_EQ(g.sounds().size(), c.sounds.size());
    }
}

TEST(DemoGame, GameOverKeepsTheBestScoreAndEnterPlaysAgain) {
    Game g = quietGame();
    g.world.score = 120;
    g.world.lives = 1;
    g.world.meteors = {{g.world.ship, {}, 0}};
    g.step({});
    ASSERT_TRUE(g.world.over);
    EXPECT_NE(g.title().find("game over, score 120 (best 120)"), std::string::npos) << g.title();

    Input enter;
    enter.restart = true;
    g.step(enter);
    EXPECT_FALSE(g.world.over);
    EXPECT_EQ(g.world.score, 0);
    EXPECT_EQ(g.world.lives, kLives);
    EXPECT_EQ(g.world.best, 120);
    EXPECT_EQ(g.title(), "Meteor Storm \u2014 score 0 \u2014 lives 3");
}

TEST(DemoGame, KeysMoveTheShipInsideTheField) {
    struct Case {
        const char* name;
        Input in;
        Vec from;
        Vec to;  // after 10 frames
    };
    const float d = kShipSpeed * kDt * 10;
    const float diag = d / std::sqrt(2.0f);
    Input right, upLeft;
    right.right = true;
    upLeft.up = upLeft.left = true;
    const Case cases[] = {
        {"right", right, {300, 300}, {300 + d, 300}},
        {"up and left, no faster than one key", upLeft, {300, 300}, {300 - diag, 300 - diag}},
        {"stops at the right edge", right, {620, 300}, {640 - kShipRadius, 300}},
        {"stops below the HUD", upLeft, {20, kHudHeight + 20}, {kShipRadius, kHudHeight + kShipRadius}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Game g = quietGame();
        g.world.ship = c.from;
        for (int i = 0; i < 10; i++) g.step(c.in);
        EXPECT_NEAR(g.world.ship.x, c.to.x, 0.01);
        EXPECT_NEAR(g.world.ship.y, c.to.y, 0.01);
    }
}

TEST(DemoGame, ClickShootsTowardsThePointerAtTheFireRate) {
    struct Case {
        int mx, my;
        float dx, dy;  // expected direction
    };
    const Case cases[] = {
        {320, 100, 0, -1},
        {20, 400, -1, 0},
        {620, 100, 0.7071f, -0.7071f},
        {320, 400, 0, -1},  // on the ship: straight up
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pointer " << c.mx << "," << c.my);
        Game g = quietGame();
        g.world.ship = {320, 400};
        Input click;
        click.click = true;
        click.mouseX = c.mx;
        click.mouseY = c.my;
        g.step(click);
        ASSERT_EQ(g.world.bolts.size(), 1u);
        EXPECT_TRUE(made(g, Sound::Shoot));
        const Bolt& b = g.world.bolts[0];
        EXPECT_NEAR(b.vel.x / kBoltSpeed, c.dx, 0.01);
        EXPECT_NEAR(b.vel.y / kBoltSpeed, c.dy, 0.01);
    }

    // Held for one second: 0.18 s between bolts rounds up to 6 frames, so
    // frames 0, 6, 12, 18 and 24 shoot, not every frame.
    Game g = quietGame();
    Input hold;
    hold.click = true;
    hold.mouseX = 320;
    hold.mouseY = 40;
    int shots = 0;
    for (int i = 0; i < kFps; i++) {
        g.step(hold);
        shots += static_cast<int>(std::count(g.sounds().begin(), g.sounds().end(), Sound::Shoot));
    }
    EXPECT_EQ(shots, 5);
}

TEST(DemoGame, ResizeKeySwitchesLayoutOncePerPress) {
    Game g = quietGame();
    Input f2;
    f2.resize = true;

    // The ship keeps its place in the field: 3/4 across, 1/2 down.
    const float smallField = kSmall.height - kHudHeight, largeField = kLarge.height - kHudHeight;
    g.world.ship = {480, kHudHeight + smallField / 2};
    g.step(f2);
    EXPECT_EQ(g.size(), kLarge);
    EXPECT_TRUE(made(g, Sound::Resize));
    EXPECT_FLOAT_EQ(g.world.ship.x, 720);
    EXPECT_FLOAT_EQ(g.world.ship.y, kHudHeight + largeField / 2);
    g.step(f2);  // still held
    EXPECT_EQ(g.size(), kLarge);

    // Back to the small window: whatever is beyond it goes, the ship stays
    // wholly inside.
    g.world.ship = {kLarge.width - 1, kLarge.height - 1};
    g.world.meteors = {{{900, 300}, {}, 0}, {{500, 300}, {}, 0}};
    g.world.stars = {{{300, 650}, {}, 0}};
    g.step({});
    g.step(f2);
    EXPECT_EQ(g.size(), kSmall);
    EXPECT_FLOAT_EQ(g.world.ship.x, kSmall.width - kShipRadius);
    EXPECT_FLOAT_EQ(g.world.ship.y, kSmall.height - kShipRadius);
    ASSERT_EQ(g.world.meteors.size(), 1u);
    EXPECT_FLOAT_EQ(g.world.meteors[0].pos.x, 500);
    EXPECT_TRUE(g.world.stars.empty());

    // The HUD and the field's frame follow the window's width.
    for (Size s : {kSmall, kLarge}) {
        if (g.size() != s) {
            g.step({});
            g.step(f2);
        }
        ASSERT_EQ(g.size(), s);
        vellitor::RecordingCanvas r;
        g.render(r);
        const std::vector<Rect> filledRects = r.rects(Kind::FillRects),
                                outlinedRects = r.rects(Kind::DrawRects);
        ASSERT_FALSE(filledRects.empty());
        EXPECT_EQ(filledRects[0].w, s.width);
        EXPECT_EQ(filledRects[0].h, kHudHeight);
        ASSERT_FALSE(outlinedRects.empty());
        EXPECT_EQ(outlinedRects[0].w, s.width);
        EXPECT_EQ(outlinedRects[0].y + outlinedRects[0].h, s.height);
        EXPECT_EQ(r.count(Kind::Image), 1u) << "the ship; the rest is shapes";
    }
}

// What the frames of a minute of play weigh on the wire, as the server
// encodes them (into a Frame), with the sound a player hears: a player on a
// home line should be able to follow, and a thousand of them fit a server's link.
TEST(DemoGame, AMinuteOfPlayAveragesAtMostTenKilobytesAFrame) {
    // A player who weaves, fires all the time, aims at the meteors and plays
    // again when the game is over; also one in the large window.
    for (bool large : {false, true}) {
        SCOPED_TRACE(large ? "large window" : "small window");
        Game g(large ? 11 : 5);
        Synth synth;
        vellitor::AudioPacer pacer(kFps);
        double bytes = 0;
        const int frames = 60 * kFps;
        for (int i = 0; i < frames; i++) {
            Input in;
            in.fire = i % 90 < 60;
            in.click = !in.fire && i % 2 == 0;
            in.left = (i / 40) % 2 == 0;
            in.right = !in.left;
            in.up = (i / 100) % 4 == 0;
            in.down = (i / 100) % 4 == 2;
            in.resize = large && i == 1;
            in.restart = i % 30 == 0;
            if (!g.world.meteors.empty()) {
                in.mouseX = static_cast<int>(g.world.meteors.front().pos.x);
                in.mouseY = static_cast<int>(g.world.meteors.front().pos.y);
            }
            g.step(in);
            vellitor::Frame frame;
            vellitor::FrameCanvas wire(frame);
            g.render(wire);
            bytes += static_cast<double>(frame.bytes().size());
            for (Sound s : g.sounds()) synth.play(s);
            std::size_t n = pacer.due(i / static_cast<double>(kFps));
            bytes += static_cast<double>(proto::audio(synth.render(n)).size() + proto::refresh().size());
        }
        EXPECT_EQ(g.size(), large ? kLarge : kSmall);
        EXPECT_GT(g.world.frame, 0u);
        EXPECT_LE(bytes / frames, 10 * 1024.0);
    }
}

TEST(DemoGame, ReportsBecomeInput) {
    struct Case {
        std::vector<std::uint8_t> keys;
        std::uint16_t mx, my;
        std::uint8_t buttons;
        bool left, right, up, down, fire, resize, click;
        int x, y;
    };
    const Case cases[] = {
        {{KEY_LEFT, KEY_UP}, 10, 20, 0, true, false, true, false, false, false, false, 10, 20},
        {{KEY_D, KEY_S, KEY_SPACE},
         639,
         479,
         proto::MOUSE_LEFT,
         false,
         true,
         false,
         true,
         true,
         false,
         true,
         639,
         479},
        {{KEY_F2}, 0xFFFB, 5, proto::MOUSE_RIGHT, false, false, false, false, false, true, false, -5, 5},
        {{KEY_R, KEY_W, KEY_A},
         1,
         0xFFFF,
         proto::MOUSE_LEFT | proto::MOUSE_MIDDLE,
         true,
         false,
         true,
         false,
         false,
         true,
         true,
         1,
         -1},
    };
    for (const Case& c : cases) {
        proto::KeyboardReport keys{c.keys};
        proto::MouseReport mouse{c.mx, c.my, c.buttons};
        Input in = readInput(keys, mouse);
        EXPECT_EQ(in.left, c.left);
        EXPECT_EQ(in.right, c.right);
        EXPECT_EQ(in.up, c.up);
        EXPECT_EQ(in.down, c.down);
        EXPECT_EQ(in.fire, c.fire);
        EXPECT_EQ(in.resize, c.resize);
        EXPECT_EQ(in.click, c.click);
        EXPECT_EQ(in.mouseX, c.x);
        EXPECT_EQ(in.mouseY, c.y);
    }
}

TEST(DemoAudio, EffectsEndAndSilenceIsTheMidpoint) {
    Synth synth;
    synth.setMusic(false);
    auto quiet = synth.render(1000);
    EXPECT_TRUE(std::all_of(quiet.begin(), quiet.end(), [](std::uint8_t s) { return s == 128; }));

    for (Sound s : {Sound::Shoot, Sound::Boom, Sound::Catch, Sound::Hit, Sound::GameOver, Sound::Resize}) {
        SCOPED_TRACE(static_cast<int>(s));
        synth.play(s);
        auto loud = synth.render(kSampleRate / 20);
        EXPECT_TRUE(std::any_of(loud.begin(), loud.end(), [](std::uint8_t v) { return v < 118 || v > 138; }));
        synth.render(2 * kSampleRate);
        EXPECT_EQ(synth.voices(), 0u);
        auto after = synth.render(100);
        EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](std::uint8_t v) { return v == 128; }));
    }
}

TEST(DemoAudio, EffectsMixOverTheTuneWhichPlaysOnUnbrokenIntoAKeptBuffer) {
    // Two synthesisers in step, one with effects: the streams differ while
    // an effect sounds and are the same tune again after it, whatever the
    // sizes of the chunks, rendered into one buffer that is kept.
    Synth plain, played;
    std::vector<std::uint8_t> tune, stream, kept;
    const std::size_t sizes[] = {1470, 1, 2940, 1469, 500, 1471, 4000, 7};
    std::size_t chunks = 0;
    auto renderBoth = [&](std::size_t samples) {
        for (std::size_t i = 0; i < samples;) {
            const std::size_t n = std::min(samples - i, sizes[chunks++ % std::size(sizes)]);
            const std::vector<std::uint8_t> t = plain.render(n);
            played.render(n, kept);
            ASSERT_EQ(kept.size(), n);
            tune.insert(tune.end(), t.begin(), t.end());
            stream.insert(stream.end(), kept.begin(), kept.end());
            i += n;
        }
    };
    auto same = [&](std::size_t from, std::size_t to) {
        return std::equal(stream.begin() + static_cast<std::ptrdiff_t>(from),
                          stream.begin() + static_cast<std::ptrdiff_t>(to),
                          tune.begin() + static_cast<std::ptrdiff_t>(from));
    };
    const std::size_t tenth = kSampleRate / 10;  // samples
    played.play(Sound::Boom);                    // half a second
    renderBoth(10 * tenth);
    played.play(Sound::Shoot);
    played.play(Sound::GameOver);  // 1.2 seconds
    renderBoth(20 * tenth);
    EXPECT_EQ(played.voices(), 0u);
    EXPECT_FALSE(same(0, 5 * tenth - 1));
    EXPECT_TRUE(same(5 * tenth + 100, 10 * tenth)) << "the tune after an effect";
    EXPECT_FALSE(same(10 * tenth, 22 * tenth - 1));
    EXPECT_TRUE(same(22 * tenth + 100, 30 * tenth)) << "the tune after two effects at once";
}

}  // namespace
