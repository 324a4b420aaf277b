// The demo's game as one player has it alone, without the network: a sky of
// one with lives (what --solo serves): collisions, lives and the game over,
// its keys, the two window sizes, what its frames weigh, and its sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "demo_input.h"
#include "game.h"
#include "sky.h"
#include "synth.h"
#include "vellitor/audio.h"
#include "vellitor/canvas.h"
#include "vellitor/encode.h"
#include "vellitor/keys.h"

using namespace vellitor::protocol;  // PKT_*, KEEP_ALIVE, the record lengths, ...

using namespace demo;
using namespace demotest;
namespace proto = vellitor::protocol;
using Kind = vellitor::DrawCall::Kind;

namespace {

constexpr PlayerId kMe = 1;

Rules withLives() {
    Rules r;
    r.lives = kLives;
    return r;
}

// A sky of one with lives, where nothing appears unless a test puts it there.
Sky quietGame() {
    Sky g(1, 1, withLives());
    g.spawning = false;
    g.join(kMe);
    return g;
}

Pilot& ship(Sky& g) { return g.pilots.at(0); }

// The sounds the last tick started, in order.
std::vector<Sound> made(const Sky& g) {
    std::vector<Sound> out;
    for (const Heard& h : g.heard)
        if (h.tick == g.ticks) out.push_back(h.sound);
    return out;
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
    const Vec at{420, 500};
    struct Case {
        const char* name;
        std::vector<Meteor> meteors;
        std::vector<OwnedBolt> bolts;
        std::vector<Star> stars;
        float shield;
        int lives;
        int score, livesAfter;
        bool over;
        std::size_t meteorsLeft;
        std::vector<Sound> sounds;
    };
    const Case cases[] = {
        {"bolt hits a small meteor", {{{100, 100}, {}, 0}}, {{{100, 115}, {}, kMe}}, {}, 0, 3, 30, 3, false, 0,
         {Sound::Boom}},
        {"bolt hits a large meteor", {{{100, 100}, {}, 2}}, {{{129, 100}, {}, kMe}}, {}, 0, 3, 10, 3, false, 0,
         {Sound::Boom}},
        {"bolt misses by a pixel", {{{100, 100}, {}, 2}}, {{{131, 100}, {}, kMe}}, {}, 0, 3, 0, 3, false, 1, {}},
        {"one bolt, one meteor of two",
         {{{100, 100}, {}, 0}, {{105, 100}, {}, 0}},
         {{{100, 100}, {}, kMe}},
         {},
         0,
         3,
         30,
         3,
         false,
         1,
         {Sound::Boom}},
        {"ship catches a star", {}, {}, {{{430, 510}, {}, 0}}, 0, 3, kStarPoints, 3, false, 0, {Sound::Catch}},
        {"meteor hits the ship, costing a life and no points", {{{420, 525}, {}, 1}}, {}, {}, 0, 3, 0, 2, false,
         0, {Sound::Hit}},
        {"shield lets a meteor through", {{{420, 525}, {}, 1}}, {}, {}, 1.0f, 3, 0, 3, false, 1, {}},
        {"last life ends the game", {{{420, 500}, {}, 0}}, {}, {}, 0, 1, 0, 0, true, 0,
         {Sound::Hit, Sound::GameOver}},
    };
    EXPECT_EQ(quietGame().pilots.at(0).shield, 0) << "a sky of one starts without a shield";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sky g = quietGame();
        ship(g).ship = at;
        g.meteors = c.meteors;
        g.bolts = c.bolts;
        g.stars = c.stars;
        ship(g).shield = c.shield;
        ship(g).lives = c.lives;
        g.tick();
        EXPECT_EQ(ship(g).score, c.score);
        EXPECT_EQ(ship(g).lives, c.livesAfter);
        EXPECT_EQ(ship(g).over, c.over);
        EXPECT_EQ(g.meteors.size(), c.meteorsLeft);
        EXPECT_EQ(made(g), c.sounds);
    }
}

TEST(DemoGame, GameOverKeepsTheBestScoreAndAPressPlaysAgain) {
    struct Case {
        const char* name;
        vellitor::KeyboardReport keys;
        vellitor::MouseReport mouse;
        bool heldBefore;
        bool again;
    };
    const Case cases[] = {
        {"Enter", holding({vellitor::KEY_RETURN}), {}, false, true},
        {"Enter on the keypad", holding({vellitor::KEY_KP_ENTER}), {}, false, true},
        {"Space", holding({vellitor::KEY_SPACE}), {}, false, true},
        {"a click", {}, pointer(300, 300, true), false, true},
        {"another key", holding({vellitor::KEY_X}), {}, false, false},
        {"Enter held since before the end", holding({vellitor::KEY_RETURN}), {}, true, false},
        {"Space held since before the end", holding({vellitor::KEY_SPACE}), {}, true, false},
        {"the button held since before the end", {}, pointer(300, 300, true), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sky g = quietGame();
        // Held through the last hit: no press after it. (The meteor comes
        // from below, where a bolt shot up or at the pointer misses it.)
        Player me;
        if (c.heldBefore) g.input(kMe, me.next(c.keys, c.mouse));
        ship(g).score = 120;
        ship(g).lives = 1;
        g.meteors = {{{ship(g).ship.x, ship(g).ship.y + 15}, {}, 0}};
        g.tick();
        ASSERT_TRUE(ship(g).over);
        EXPECT_EQ(g.title(kMe), "Meteor Storm \u2014 game over, score 120 (best 120) \u2014 Enter to play again");
        g.tick();
        EXPECT_TRUE(ship(g).over) << "nothing pressed";

        g.input(kMe, me.next(c.keys, c.mouse));
        g.tick();
        EXPECT_EQ(ship(g).over, !c.again);
        if (!c.again) continue;
        EXPECT_EQ(ship(g).score, 0);
        EXPECT_EQ(ship(g).lives, kLives);
        EXPECT_EQ(ship(g).best, 120);
        EXPECT_GT(ship(g).shield, 0) << "a moment to get away from the meteors";
        EXPECT_EQ(g.title(kMe), "Meteor Storm \u2014 score 0 \u2014 lives 3");
    }
}

TEST(DemoGame, KeysComeInPairsAndATapActsOnce) {
    // Either key of a pair is the action, held or pressed.
    for (Binding b : {kLeftKeys, kRightKeys, kUpKeys, kDownKeys, kFireKeys, kRestartKeys, kResizeKeys,
                      kHomeKeys}) {
        for (vellitor::Key k : {b.a, b.b}) {
            SCOPED_TRACE(static_cast<int>(k));
            vellitor::Keys keys;
            keys.take(holding({vellitor::KEY_LSHIFT, k}));
            EXPECT_TRUE(held(keys, b));
            EXPECT_TRUE(pressed(keys, b));
            keys.clearChanges();
            keys.take(holding({k}));
            EXPECT_TRUE(held(keys, b));
            EXPECT_FALSE(pressed(keys, b)) << "still held: no second press";
            keys.take({});
            EXPECT_FALSE(held(keys, b));
        }
    }
    // Space tapped between two ticks, seen in one report only, fires once.
    Sky g = quietGame();
    Player me;
    g.input(kMe, me.next(holding({vellitor::KEY_SPACE})));
    g.input(kMe, me.next({}));
    g.tick();
    EXPECT_EQ(g.bolts.size(), 1u);
    for (int i = 0; i < kFps; i++) g.tick();
    EXPECT_EQ(g.bolts.size(), 1u) << "one bolt for one tap";
}

TEST(DemoGame, KeysMoveTheShipInsideTheSky) {
    struct Case {
        const char* name;
        std::vector<vellitor::Key> keys;
        Vec from;
        Vec to;  // after 10 ticks
    };
    const float d = kShipSpeed * kDt * 10;
    const float diag = d / std::sqrt(2.0f);
    const Case cases[] = {
        {"right", {vellitor::KEY_RIGHT}, {300, 300}, {300 + d, 300}},
        {"up and left, no faster than one key", {vellitor::KEY_W, vellitor::KEY_LEFT}, {300, 300},
         {300 - diag, 300 - diag}},
        {"stops at the right edge", {vellitor::KEY_D}, {kSkyWidth - 20, 300}, {kSkyWidth - kShipRadius, 300}},
        {"stops at the top left", {vellitor::KEY_UP, vellitor::KEY_A}, {20, 20}, {kShipRadius, kShipRadius}},
        {"stops at the bottom", {vellitor::KEY_S}, {300, kSkyHeight - 20}, {300, kSkyHeight - kShipRadius}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sky g = quietGame();
        ship(g).ship = c.from;
        g.input(kMe, first(holding(c.keys)));
        for (int i = 0; i < 10; i++) g.tick();
        EXPECT_NEAR(ship(g).ship.x, c.to.x, 0.01);
        EXPECT_NEAR(ship(g).ship.y, c.to.y, 0.01);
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
        Sky g = quietGame();
        ship(g).ship = {320, 400};
        g.input(kMe, first({}, pointer(c.mx, c.my, true)));
        g.tick();
        ASSERT_EQ(g.bolts.size(), 1u);
        EXPECT_EQ(made(g), std::vector<Sound>{Sound::Shoot});
        const OwnedBolt& b = g.bolts[0];
        EXPECT_NEAR(b.vel.x / kBoltSpeed, c.dx, 0.01);
        EXPECT_NEAR(b.vel.y / kBoltSpeed, c.dy, 0.01);
    }

    // Held for one second: 0.18 s between bolts rounds up to 6 ticks, so
    // ticks 0, 6, 12, 18 and 24 shoot, not every tick.
    Sky g = quietGame();
    g.input(kMe, first({}, pointer(420, 40, true)));
    int shots = 0;
    for (int i = 0; i < kFps; i++) {
        g.tick();
        const std::vector<Sound> s = made(g);
        shots += static_cast<int>(std::count(s.begin(), s.end(), Sound::Shoot));
    }
    EXPECT_EQ(shots, 5);
}

TEST(DemoGame, EachWindowSizeHasItsHudAndOneShipWithoutARing) {
    Sky g = quietGame();
    for (Size s : {kSmall, kLarge}) {
        SCOPED_TRACE(s.width);
        View view;
        view.size = s;
        view.camera = cameraFor(g, kMe, s);
        vellitor::RecordingCanvas r;
        renderView(g, kMe, view, r);
        // The HUD's base, shared by every player of this size, as one Frame.
        const std::vector<vellitor::DrawCall> frames = r.calls(Kind::Frame);
        ASSERT_EQ(frames.size(), 1u);
        ASSERT_NE(hudBase(s, showsHelp(g, kMe)), nullptr);
        EXPECT_EQ(frames[0].frame->bytes(), hudBase(s, showsHelp(g, kMe))->bytes());
        // Its bar across the top, then the field's frame, as wide as the window.
        vellitor::RecordingCanvas base;
        drawHudBase(base, s, false);
        const std::vector<Rect> filled = base.rects(Kind::FillRects), outlined = base.rects(Kind::DrawRects);
        ASSERT_FALSE(filled.empty());
        EXPECT_EQ(filled[0].w, s.width);
        EXPECT_EQ(filled[0].h, kHudHeight);
        ASSERT_FALSE(outlined.empty());
        EXPECT_EQ(outlined[0].w, s.width);
        EXPECT_EQ(outlined[0].y + outlined[0].h, s.height);
        EXPECT_EQ(r.count(Kind::Sprite), 1u) << "the ship; the rest is shapes";
        EXPECT_EQ(r.count(Kind::Image), 0u);
        for (const Ellipse& e : r.ellipses(Kind::DrawEllipses)) EXPECT_NE(e.rx, 22) << "a ring";
    }
    // The game over panel, and no ship, once the lives are gone.
    ship(g).lives = 1;
    g.meteors = {{ship(g).ship, {}, 0}};
    g.tick();
    ASSERT_TRUE(ship(g).over);
    View view;
    vellitor::RecordingCanvas r;
    renderView(g, kMe, view, r);
    EXPECT_EQ(r.count(Kind::Sprite), 0u);
    const std::vector<Rect> filled = r.rects(Kind::FillRects);
    EXPECT_TRUE(std::any_of(filled.begin(), filled.end(), [](const Rect& x) {
        return x.w == 420 && x.h == 130 && x.x == (kSmall.width - 420) / 2;
    })) << "the panel";
}

// The HUD's base, which every player of a window size shares, is recorded
// once: each of its frames is what drawing it would send.
TEST(DemoGame, TheSharedHudBaseIsWhatDrawingItSends) {
    for (Size s : {kSmall, kLarge})
        for (bool help : {false, true}) {
            SCOPED_TRACE(testing::Message() << s.width << (help ? " with help" : ""));
            vellitor::Frame direct;
            vellitor::FrameCanvas c(direct);
            drawHudBase(c, s, help);
            const vellitor::Frame* shared = hudBase(s, help);
            ASSERT_NE(shared, nullptr);
            EXPECT_EQ(shared->bytes(), direct.bytes());
            EXPECT_EQ(hudBase(s, help), shared) << "made once";
        }
    EXPECT_NE(hudBase(kSmall, true)->bytes(), hudBase(kSmall, false)->bytes());
    EXPECT_NE(hudBase(kSmall, false)->bytes(), hudBase(kLarge, false)->bytes());
    EXPECT_EQ(hudBase({800, 600}, false), nullptr);
}

// What the frames of a minute of play weigh on the wire, as the server
// encodes them (into a Frame), with the sound a player hears: a player on a
// home line should be able to follow, and a thousand of them fit a server's link.
TEST(DemoGame, AMinuteOfPlayAveragesAtMostTenKilobytesAFrame) {
    // A player who weaves, fires all the time, aims at the meteors and plays
    // again when the game is over, alone in both window sizes and with seven
    // others who do the same.
    struct Case {
        const char* name;
        int players;
        Size size;
    };
    for (const Case& c : {Case{"alone, small window", 1, kSmall}, Case{"alone, large window", 1, kLarge},
                          Case{"eight in a sky", kMaxPlayers, kSmall}}) {
        SCOPED_TRACE(c.name);
        Rules rules;
        rules.lives = c.players == 1 ? kLives : 0;
        Sky g(c.players == 1 && c.size == kLarge ? 11 : 5, 1, rules);
        for (int p = 1; p <= c.players; p++) g.join(static_cast<PlayerId>(p));
        Synth synth;
        vellitor::AudioPacer pacer(kFps);
        View view;
        view.size = c.size;
        double bytes = 0;
        std::uint64_t heardUpTo = 0;
        std::vector<Player> players(static_cast<std::size_t>(c.players));
        const int frames = 60 * kFps;
        for (int i = 0; i < frames; i++) {
            for (int p = 1; p <= c.players; p++) {
                const int t = i + 17 * p;
                std::vector<vellitor::Key> keys;
                if (t % 90 < 60) keys.push_back(vellitor::KEY_SPACE);
                keys.push_back((t / 40) % 2 == 0 ? vellitor::KEY_LEFT : vellitor::KEY_RIGHT);
                if ((t / 100) % 4 == 0) keys.push_back(vellitor::KEY_UP);
                if ((t / 100) % 4 == 2) keys.push_back(vellitor::KEY_DOWN);
                if (t % 30 == 0) keys.push_back(vellitor::KEY_RETURN);
                vellitor::MouseReport mouse = pointer(-1, -1, false);
                if (!g.meteors.empty())
                    mouse = pointer(static_cast<int>(g.meteors.front().pos.x),
                                    static_cast<int>(g.meteors.front().pos.y), t % 90 >= 60 && t % 2 == 0);
                g.input(static_cast<PlayerId>(p), players[static_cast<std::size_t>(p - 1)].next(holding(keys), mouse));
            }
            g.tick();
            view.camera = cameraFor(g, kMe, view.size);
            vellitor::Frame frame;
            vellitor::FrameCanvas wire(frame);
            renderView(g, kMe, view, wire);
            bytes += static_cast<double>(frame.bytes().size());
            for (const Heard& h : g.heard)
                if (h.tick > heardUpTo && (h.player == 0 || h.player == kMe)) synth.play(h.sound);
            heardUpTo = g.ticks;
            std::size_t n = pacer.due(i / static_cast<double>(kFps));
            bytes += static_cast<double>(proto::audio(synth.render(n)).size() + proto::refresh().size());
        }
        std::printf("%s: %.0f bytes a frame\n", c.name, bytes / frames);
        EXPECT_GT(g.ticks, 0u);
        EXPECT_LE(bytes / frames, 10 * 1024.0);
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
