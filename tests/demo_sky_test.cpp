// The shared sky without the network: where ships start and who owns what,
// whose input moves which ship, who scores, and what each player's view
// shows of the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "demo_input.h"
#include "sky.h"
#include "sprites.h"

using namespace demo;
using namespace demotest;

namespace {

// A sky where nothing appears unless a test puts it there.
Sky quietSky() {
    // Spawning goes off before the first tick, so a test can expect exact scores and bolt counts
    // from what it pushed in itself.
    Sky s(1);
    s.spawning = false;
    return s;
}

// One drawing call as text, every value in it, to compare frames call by call.
std::string described(const vellitor::DrawCall& d) {
    std::ostringstream out;
    // The unary plus turns each channel into an int, so that a byte is written as a number and not
    // as a character: 62, 40, 96 comes out as " 62,40,96".
    auto color = [&](Color c) { out << ' ' << +c.r << ',' << +c.g << ',' << +c.b; };
    out << static_cast<int>(d.kind);
    color(d.color);
    for (const Point& p : d.points) out << " p" << p.x << ',' << p.y;
    for (const Rect& r : d.rects) {
        out << " r" << r.x << ',' << r.y << ',' << r.w << ',' << r.h;
        color(r.color);
    }
    for (const Ellipse& e : d.ellipses) {
        out << " e" << e.x << ',' << e.y << ',' << e.rx << ',' << e.ry;
        color(e.color);
    }
    // The source goes in as an address, so two calls match only if they name the same object. Such
    // text can be compared within one run but not kept as expected output for another.
    out << " at " << d.x << ',' << d.y << ' ' << d.w << 'x' << d.h << " from "
        << static_cast<const void*>(d.source);
    // Length and hash stand in for the contents, which keeps the text short. Different hashes
    // prove different bytes; equal ones make equal bytes very likely.
    if (d.frame) {
        const vellitor::protocol::Bytes& bytes = d.frame->bytes();
        out << " frame of " << bytes.size() << " bytes, "
            << std::hash<std::string>{}(std::string(bytes.begin(), bytes.end()));
    }
    // The sprite is encoded at the call's own x and y, so both picture and place enter the hash.
    if (d.kind == vellitor::DrawCall::Kind::Sprite) {
        vellitor::protocol::Bytes bytes;
        d.sprite.encode(d.x, d.y, bytes);
        out << " sprite of " << bytes.size() << " bytes, "
            << std::hash<std::string>{}(std::string(bytes.begin(), bytes.end()));
    }
    return out.str();
}

// Where two frames part: "" when they are the same.
std::string difference(const vellitor::RecordingCanvas& got, const vellitor::RecordingCanvas& want) {
    const std::vector<vellitor::DrawCall>& a = got.calls();
    const std::vector<vellitor::DrawCall>& b = want.calls();
    // Stops at the first call that differs, since later ones often differ as a consequence. The
    // whole texts are compared; the cut to 120 characters only shortens the message.
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); i++)
        if (std::string x = described(a[i]), y = described(b[i]); x != y)
            return "call " + std::to_string(i) + ": got " + x.substr(0, 120) + "...\n  wanted " +
                   y.substr(0, 120) + "...";
    // Reached when one list is the beginning of the other: 25 calls against 30 with the same first
    // 25 give "25 calls, wanted 30".
    if (a.size() != b.size()) return std::to_string(a.size()) + " calls, wanted " + std::to_string(b.size());
    return "";
}

// Records, but lets another game draw first at its call number `at`: what a
// session's canvas does when a full buffer flushes and the game's fiber waits
// for its client while the thread runs other players' games.
class Interrupted : public vellitor::RecordingCanvas {
public:
    // Calls count from 0, so at = 0 lets the other game run before the first call is recorded. If
    // at is not below the number of calls, other does not run. What other captures by reference
    // must outlive the drawing.
    Interrupted(std::size_t at, std::function<void()> other) : at_(at), other_(std::move(other)) {}

protected:
    void doFillScreen(Color c) override {
        wait();
        RecordingCanvas::doFillScreen(c);
    }
    // Waiting comes before recording here and in the other overrides. The base class has not yet
    // read what p points to, so if two games shared a buffer for their points, the other game
    // would overwrite it now and the record would show the wrong values. Recording first would
    // hide that.
    void doPoints(const Point* p, std::size_t n, Color c) override {
        wait();
        RecordingCanvas::doPoints(p, n, c);
    }
    void doRects(bool f, const Rect* r, std::size_t n) override {
        wait();
        RecordingCanvas::doRects(f, r, n);
    }
    void doEllipses(bool f, const Ellipse* e, std::size_t n) override {
        wait();
        RecordingCanvas::doEllipses(f, e, n);
    }
    void doImage(int x, int y, int w, int h, const std::uint8_t* rgba, std::size_t size) override {
        wait();
        RecordingCanvas::doImage(x, y, w, h, rgba, size);
    }
    void doSprite(const vellitor::Sprite& s, int x, int y) override {
        wait();
        RecordingCanvas::doSprite(s, x, y);
    }
    void doFrame(const vellitor::Frame& f) override {
        wait();
        RecordingCanvas::doFrame(f);
    }

private:
    void wait() {
        // The counter moves on before other_ runs and passes at_ once, so the other game gets one
        // turn per canvas.
        if (calls_++ == at_) other_();
    }
    std::size_t at_, calls_ = 0;
    std::function<void()> other_;
};


// Whether two sprites are the same picture: the same bytes on the wire.
bool samePicture(const vellitor::Sprite& a, const vellitor::Sprite& b) {
    // Both are encoded at 0, 0, so that the position within the bytes cannot make equal pictures
    // differ.
    vellitor::protocol::Bytes x, y;
    a.encode(0, 0, x);
    b.encode(0, 0, y);
    return x == y;
}

TEST(DemoSky, PlayersTakeTheLowestFreePlaceAndLeaveWithTheirBolts) {
    // "+N" player N joins, "-N" leaves; then the places of the players, in the
    // order they joined.
    struct Step {
        std::string op;
        std::vector<int> slots;
    };
    // Places and joining order part ways here: after "-2" the places are 0 and 2, player 4 gets
    // the free 1 but stands last, giving 0, 2, 1. After "-1" place 0 is free, and player 5 takes
    // it at the end of the list.
    const std::vector<Step> steps = {
        {"+1", {0}},       {"+2", {0, 1}}, {"+3", {0, 1, 2}}, {"-2", {0, 2}},
        {"+4", {0, 2, 1}}, {"-1", {2, 1}}, {"+5", {2, 1, 0}}, {"+5", {2, 1, 0}},  // twice: no second ship
    };
    Sky sky = quietSky();
    for (const Step& s : steps) {
        SCOPED_TRACE(s.op);
        const PlayerId p = static_cast<PlayerId>(std::stoi(s.op.substr(1)));
        if (s.op[0] == '+') {
            sky.join(p);
            // Each joiner gets a bolt, so that a later leave has something to remove. The position
            // does not matter, because this test runs no tick.
            sky.bolts.push_back({{100, 100}, {0, -1}, p});
        } else {
            sky.leave(p);
            EXPECT_EQ(sky.pilot(p), nullptr);
            EXPECT_TRUE(std::none_of(sky.bolts.begin(), sky.bolts.end(), [&](auto& b) {
                return b.owner == p;
            })) << "the leaver's bolts go with it";
        }
        std::vector<int> slots;
        for (const Pilot& pl : sky.pilots) {
            slots.push_back(pl.slot);
            // With no tick run, a ship must still be exactly at its place's start point, also when
            // it took over a place that someone left.
            EXPECT_EQ(pl.ship.x, spawnPoint(pl.slot).x);
        }
        EXPECT_EQ(slots, s.slots);
    }
}

TEST(DemoSky, StartPointsAreApartAndInsideTheSky) {
    for (int a = 0; a < kMaxPlayers; a++) {
        Vec p = spawnPoint(a);
        EXPECT_GT(p.x, kShipRadius);
        EXPECT_LT(p.x, kSkyWidth - kShipRadius);
        EXPECT_LT(p.y, kSkyHeight - kShipRadius);
        // Checks each pair once. A gap of 100 in x alone keeps two ships at least that far apart,
        // whatever their y.
        for (int b = 0; b < a; b++) EXPECT_GE(std::fabs(p.x - spawnPoint(b).x), 100) << a << " and " << b;
    }
}

TEST(DemoSky, EachPlayersKeysMoveOnlyItsOwnShip) {
    struct Case {
        const char* name;
        std::vector<vellitor::Key> keys;
        int dx, dy;  // sign of the movement
    };
    const Case cases[] = {
        {"right", {vellitor::KEY_RIGHT}, 1, 0},
        {"left", {vellitor::KEY_A}, -1, 0},
        {"up", {vellitor::KEY_W}, 0, -1},
        {"down left", {vellitor::KEY_LEFT, vellitor::KEY_DOWN}, -1, 1},
        {"left and right", {vellitor::KEY_LEFT, vellitor::KEY_D}, 0, 0},
        {"nothing held", {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sky sky = quietSky();
        // The ids 7 and 9 differ from the places 0 and 1, so code that mixed up a player's id with
        // its index would fail here.
        sky.join(7);
        sky.join(9);
        const Vec start7 = sky.pilot(7)->ship, start9 = sky.pilot(9)->ship;
        sky.input(9, first(holding(c.keys)));
        // Input is given once and ten ticks follow, which gives the ship time to move clearly past
        // the half pixel that sign() asks for.
        for (int i = 0; i < 10; i++) sky.tick();
        const Vec moved = sky.pilot(9)->ship;
        // Movement of up to half a pixel either way counts as none: 0.3 gives 0, -4 gives -1.
        auto sign = [](float v) { return v > 0.5f ? 1 : v < -0.5f ? -1 : 0; };
        EXPECT_EQ(sign(moved.x - start9.x), c.dx);
        EXPECT_EQ(sign(moved.y - start9.y), c.dy);
        // Compared exactly and without the dead band: a ship without input must not drift at all.
        EXPECT_EQ(sky.pilot(7)->ship.x, start7.x) << "the other ship stays";
        EXPECT_EQ(sky.pilot(7)->ship.y, start7.y);
    }
}

TEST(DemoSky, ScoresGoToTheirPlayer) {
    struct Case {
        const char* name;
        std::function<void(Sky&)> setUp;  // players 1 and 2 in the sky, shields down
        int score1, score2;
    };
    const Case cases[] = {
        {"player 2's bolt breaks a small meteor",
         [](Sky& s) {
             // Bolt and meteor stand still 5 apart, so the hit depends on their overlap in the one
             // tick and not on flight. The bolt's last value is the owner's id, which decides who
             // gets the points.
             s.meteors.push_back({{300, 200}, {0, 0}, 0, 0, 0});
             s.bolts.push_back({{300, 205}, {0, 0}, 2});
         },
         100, 100 + kMeteorPoints[0]},
        {"player 1 catches a star",
         [](Sky& s) {
             s.stars.push_back({s.pilot(1)->ship, {0, 0}, 0});
         },
         100 + kStarPoints, 100},
        {"a meteor hits player 2",
         [](Sky& s) {
             s.meteors.push_back({s.pilot(2)->ship, {0, 0}, 1, 0, 0});
         },
         100, 100 - kHitCost},
        {"a hit never takes the score below 0",
         [](Sky& s) {
             // pilots is in joining order, so index 1 is player 2. The case tests the floor at 0
             // as long as kHitCost is more than 20.
             s.pilots[1].score = 20;
             s.meteors.push_back({s.pilot(2)->ship, {0, 0}, 1, 0, 0});
         },
         100, 0},
        {"a shielded ship is not hit",
         [](Sky& s) {
             // Puts back the shield that the loop below took away; the meteor is the same as in
             // the case that costs points.
             s.pilots[1].shield = 1;
             s.meteors.push_back({s.pilot(2)->ship, {0, 0}, 1, 0, 0});
         },
         100, 100},
        {"the bolt of a player who left scores for nobody",
         [](Sky& s) {
             s.meteors.push_back({{300, 200}, {0, 0}, 0, 0, 0});
             // No pilot has the id 5, so the tick has to cope with an owner it cannot find. The
             // bolt is pushed in directly because leave() takes a player's bolts along.
             s.bolts.push_back({{300, 205}, {0, 0}, 5});
         },
         100, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sky sky = quietSky();
        sky.join(1);
        sky.join(2);
        // A shield left over from joining would swallow the hits. Starting at 100 leaves room to
        // see a loss as well as a gain.
        for (Pilot& p : sky.pilots) {
            p.shield = 0;
            p.score = 100;
        }
        // Runs after the reset above, so that a case can override shield or score, and before the
        // single tick that settles the hits.
        c.setUp(sky);
        sky.tick();
        EXPECT_EQ(sky.pilot(1)->score, c.score1);
        EXPECT_EQ(sky.pilot(2)->score, c.score2);
    }
}

TEST(DemoSky, ClickShootsTowardsThePointInTheSky) {
    Sky sky = quietSky();
    sky.join(1);
    const Vec ship = sky.pilot(1)->ship;
    // Up and to the left, in sky coordinates.
    sky.input(1, first({}, pointer(static_cast<int>(ship.x) - 200, static_cast<int>(ship.y) - 200, true)));
    sky.tick();
    ASSERT_EQ(sky.bolts.size(), 1u);
    EXPECT_LT(sky.bolts[0].vel.x, 0);
    // The target is 200 left of and 200 above the ship, so both parts of the velocity should be
    // equal. The tolerance of 1 covers the fraction lost when the ship's position is cut to whole
    // numbers.
    EXPECT_NEAR(sky.bolts[0].vel.x, sky.bolts[0].vel.y, 1);
    EXPECT_EQ(sky.bolts[0].owner, 1u);
}

TEST(DemoSky, TitleNamesTheSkyThePlayersAndTheScore) {
    Sky sky = quietSky();
    sky.number = 2;
    sky.join(1);
    EXPECT_EQ(sky.title(1), "Meteor Storm - sky 2 - 1 player - score 0");
    sky.join(2);
    sky.join(3);
    // Index 2 is player 3, the third to join. The titles below then share the player count, while
    // each shows the score of the player asked for.
    sky.pilots[2].score = 120;
    EXPECT_EQ(sky.title(3), "Meteor Storm - sky 2 - 3 players - score 120");
    EXPECT_EQ(sky.title(1), "Meteor Storm - sky 2 - 3 players - score 0");
}

TEST(DemoSky, CameraKeepsTheShipInTheMiddleInsideTheSky) {
    // The HUD bar takes the top of the window, so the field that the camera covers is lower than
    // the window by kHudHeight.
    const float viewH = static_cast<float>(kSmall.height - kHudHeight);
    struct Case {
        Vec ship;
        Size window;
        Vec camera;
    };
    // The camera is the ship's place less half the field, held inside the sky. For x in the 640
    // wide window: 480 - 320 = 160 and 420 - 320 = 100 stand as they are, while 10 - 320 = -310 is
    // held at 0.
    const Case cases[] = {
        {{480, 344}, kSmall, {480 - 320, 344 - viewH / 2}},              // the middle
        {{10, 10}, kSmall, {0, 0}},                                      // the top left corner
        {{950, 680}, kSmall, {kSkyWidth - 640.0f, kSkyHeight - viewH}},  // the bottom right one
        {{420, 600}, kSmall, {100, kSkyHeight - viewH}},                 // the first start point
        {{100, 100}, kLarge, {0, 0}},                                    // the large window sees it all
        {{900, 650}, kLarge, {0, 0}},
    };
    for (const Case& c : cases) {
        Vec cam = cameraFor(c.ship, c.window);
        EXPECT_FLOAT_EQ(cam.x, c.camera.x) << c.ship.x << "," << c.ship.y;
        EXPECT_FLOAT_EQ(cam.y, c.camera.y) << c.ship.x << "," << c.ship.y;
    }
}

TEST(DemoSky, EachViewShowsEveryShipInItsColourAndRingsItsOwn) {
    Sky sky = quietSky();
    for (PlayerId p : {1, 2, 3}) sky.join(p);
    for (Pilot& p : sky.pilots) p.shield = 0;  // no blinking
    sky.pilots[2].ship = {900, 100};           // far from the others

    for (PlayerId me : {1, 2, 3}) {
        SCOPED_TRACE("player " + std::to_string(me));
        View view;
        view.camera = cameraFor(sky, me, view.size);
        vellitor::RecordingCanvas r;
        renderView(sky, me, view, r);
        const std::vector<vellitor::DrawCall> pictures = r.calls(vellitor::DrawCall::Kind::Sprite);
        const std::vector<Ellipse> rings = r.ellipses(vellitor::DrawCall::Kind::DrawEllipses);
        for (const Pilot& p : sky.pilots) {
            const vellitor::Sprite& sprite = shipSprite(p.slot);
            // Mirrors how the view places a ship: the centre is rounded first and half the sprite
            // is taken off afterwards. With ship x 500, camera x 100.4 and a sprite 40 wide, 399.6
            // rounds to 400 and the left edge is 380. Another order of rounding could be a pixel
            // off and match nothing.
            const int x = static_cast<int>(std::lround(p.ship.x - view.camera.x)) - sprite.width() / 2;
            const int y =
                static_cast<int>(std::lround(p.ship.y - view.camera.y)) + kHudHeight - sprite.height() / 2;
            // A ship counts as visible when at least one pixel column and row of its sprite's box
            // lies in the field below the HUD. At x = -39 a sprite 40 wide still shows; at -40 it
            // does not.
            const bool visible = x + sprite.width() > 0 && x < kSmall.width &&
                                 y + sprite.height() > kHudHeight && y < kSmall.height;
            // Counting, where a search would do to find it, also catches a ship drawn twice or one
            // drawn although it is out of view.
            auto drawn = std::count_if(pictures.begin(), pictures.end(), [&](const vellitor::DrawCall& pic) {
                return pic.x == x && pic.y == y && samePicture(pic.sprite, sprite);
            });
            EXPECT_EQ(drawn, visible ? 1 : 0) << "ship of player " << p.id << " at " << x << "," << y;
            // Adding half the sprite back gives the rounded centre again, which the white ring
            // must share. The ring is expected without asking for visible, because the camera
            // follows this player's own ship.
            auto ringed = std::count_if(rings.begin(), rings.end(), [&](const Ellipse& s) {
                return s.x == x + sprite.width() / 2 && s.y == y + sprite.height() / 2 && s.rx == 22 &&
                       s.color.r == 255 && s.color.g == 255 && s.color.b == 255;
            });
            EXPECT_EQ(ringed, p.id == me ? 1 : 0) << "ring around player " << p.id;
        }
    }
    // Players 1 and 2 start close enough to see each other; 3 is out of their view.
    View view;
    view.camera = cameraFor(sky, 1, view.size);
    vellitor::RecordingCanvas r;
    renderView(sky, 1, view, r);
    EXPECT_EQ(r.count(vellitor::DrawCall::Kind::Sprite), 2u);
    EXPECT_EQ(r.count(vellitor::DrawCall::Kind::Image), 0u) << "every picture is compressed once";
}

TEST(DemoSky, ThePlanetHangsAtTheSkysTopRight) {
    // Its shadow, the largest disc, centred 105 from the right edge and 95
    // below the top, wherever the camera looks from.
    struct Case {
        Size window;
        Vec camera;
        bool seen;
    };
    // The lowest place the camera can take in the small window: the sky's height less the height
    // of the field.
    const float bottom = kSkyHeight - (kSmall.height - kHudHeight);
    const Case cases[] = {
        {kLarge, {0, 0}, true},
        {kSmall, {kSkyWidth - 640.0f, 0}, true},
        {kSmall, {kSkyWidth - 640.0f, 60}, true},
        {kSmall, {kSkyWidth - 640.0f, bottom}, false},
        {kSmall, {0, 0}, false},
    };
    // Nobody has joined, so the view is drawn for a player without a pilot, and the cameras come
    // from the table because there is no ship to follow.
    const Sky sky = quietSky();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.window.width << " from " << c.camera.x << "," << c.camera.y);
        View view;
        view.size = c.window;
        view.camera = c.camera;
        vellitor::RecordingCanvas r;
        renderView(sky, 1, view, r);
        const std::vector<Ellipse> discs = r.ellipses(vellitor::DrawCall::Kind::FillEllipses);
        // The exact comparison works because the cameras are whole numbers. With the camera at the
        // right end, the centre is at x = 640 - 105 = 535 in the small window; moving the camera
        // down by 60 lifts it from 95 to 35 below the HUD.
        const bool shadow = std::any_of(discs.begin(), discs.end(), [&](const Ellipse& e) {
            return e.x == kSkyWidth - 105 - c.camera.x && e.y == 95 + kHudHeight - c.camera.y && e.rx == 51 &&
                   e.color.r == 62 && e.color.g == 40 && e.color.b == 96;
        });
        EXPECT_EQ(shadow, c.seen);
    }
}

TEST(DemoSky, PlayersHaveDifferentColoursAndShips) {
    for (int a = 0; a < kMaxPlayers; a++)
        for (int b = 0; b < a; b++) {
            // The colours must differ because the tests with real clients tell ships apart by
            // exact hull colour.
            const Color x = kPlayerColors[a], y = kPlayerColors[b];
            EXPECT_FALSE(x.r == y.r && x.g == y.g && x.b == y.b) << a << " and " << b;
            EXPECT_FALSE(samePicture(shipSprite(a), shipSprite(b))) << a << " and " << b;
        }
}

TEST(DemoSky, FramesOfGamesTakingTurnsOnOneThreadDrawAsIfAlone) {
    // A busy sky, and two players who look at different parts of it through
    // windows of different sizes, each with its pointer in the field.
    Sky sky(7);
    for (PlayerId p : {1, 2, 3}) sky.join(p);
    const vellitor::KeyboardReport fire = holding({vellitor::KEY_SPACE});
    for (PlayerId p : {1, 2, 3}) sky.input(p, first(fire));
    // Lets the sky fill up, so that the frames have many calls to be interrupted at; the assertion
    // below makes sure there are meteors.
    for (int i = 0; i < 150; i++) sky.tick();
    View one, two;
    two.size = kLarge;
    one.camera = cameraFor(sky, 1, one.size);
    two.camera = cameraFor(sky, 2, two.size);
    one.pointerX = 200, one.pointerY = 300, two.pointerX = 600, two.pointerY = 400;
    // Two players alone in skies of their own with lives, in different
    // states and window sizes; one of them has lost its last life.
    Rules lives;
    lives.lives = kLives;
    Sky a(1, 1, lives), b(2, 2, lives);
    a.join(1);
    b.join(1);
    // Each player keeps its keys from frame to frame, so the space key counts as newly pressed in
    // the first frame and as held in the other 149.
    Player inA, inB;
    for (int i = 0; i < 150; i++) {
        a.input(1, inA.next(fire, pointer(300, 200, true)));
        b.input(1, inB.next(fire, pointer(300, 200, true)));
        a.tick();
        b.tick();
    }
    // Each round takes the shield away and puts a meteor right on the ship, until the game is
    // over. With the shield left up the hits would not count and the loop might not end.
    while (!b.pilot(1)->over) {
        b.pilots[0].shield = 0;
        b.meteors.push_back({b.pilot(1)->ship, {}, 0});
        b.tick();
    }
    View alone, aloneLarge;
    aloneLarge.size = kLarge;
    alone.camera = cameraFor(a, 1, alone.size);
    aloneLarge.camera = cameraFor(b, 1, aloneLarge.size);
    alone.pointerX = 100, alone.pointerY = 100;
    ASSERT_FALSE(sky.meteors.empty());
    ASSERT_FALSE(a.meteors.empty());
    ASSERT_FALSE(b.meteors.empty());

    struct Case {
        const char* name;
        std::function<void(vellitor::Canvas&)> mine, theirs;
    };
    const std::vector<Case> cases = {
        {"two views of one sky", [&](vellitor::Canvas& c) { renderView(sky, 1, one, c); },
         [&](vellitor::Canvas& c) { renderView(sky, 2, two, c); }},
        {"two skies of one", [&](vellitor::Canvas& c) { renderView(a, 1, alone, c); },
         [&](vellitor::Canvas& c) { renderView(b, 1, aloneLarge, c); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The frames each game draws undisturbed are the reference. No sky ticks from here on, so
        // any later difference comes from the taking of turns.
        vellitor::RecordingCanvas mineAlone, theirsAlone;
        c.mine(mineAlone);
        c.theirs(theirsAlone);
        // A nearly empty frame would pass with hardly a place to interrupt it.
        ASSERT_GT(mineAlone.calls().size(), 20u);
        // The other game runs while mine waits at each of my calls in turn.
        for (std::size_t at = 0; at < mineAlone.calls().size(); at++) {
            vellitor::RecordingCanvas theirs;
            // Fresh canvases for each round, since a canvas interrupts once and keeps what it
            // recorded.
            Interrupted mine(at, [&] { c.theirs(theirs); });
            c.mine(mine);
            EXPECT_EQ(difference(mine, mineAlone), "") << "the other game ran at my call " << at;
            // Checks the other direction too, and that the interruption took place: had the other
            // game not run, this would report 0 calls.
            EXPECT_EQ(difference(theirs, theirsAlone), "") << "it ran at my call " << at;
        }
    }
}

}  // namespace
