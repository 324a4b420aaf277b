// vellitor-demo with many players in one sky, against real clients and
// light ones: every client shows the others' ships where the sky put them,
// a late joiner sees the sky as it is, a leaver vanishes, a stalled player
// holds up nobody, and real keys in one window move a ship in another.
#include <signal.h>

#include <cmath>
#include <thread>

#include "harness.h"
#include "image.h"
#include "kit/fake_client.h"
#include "process.h"
#include "sky.h"

using namespace vellitor::protocol;  // PKT_*, KEEP_ALIVE, the record lengths, ...

using namespace vtest;

namespace {

class Demo : public Process {
public:
    Demo() : Process({VELLITOR_DEMO_PATH, "0"}) {}
};

Pixel pixel(demo::Color c) { return {c.r, c.g, c.b}; }
Pixel colourOf(int slot) { return pixel(demo::kPlayerColors[slot]); }

// A ship's place on a screen: the mean of its hull's pixels in the field.
struct Seen {
    int pixels = 0;
    double x = -1, y = -1;
};
Seen find(const Frame& f, Pixel hull) {
    Seen s;
    double sx = 0, sy = 0;
    for (int y = demo::kHudHeight; y < f.height; y++)
        for (int x = 0; x < f.width; x++)
            if (f.at(x, y) == hull) {
                s.pixels++;
                sx += x;
                sy += y;
            }
    if (s.pixels > 0) {
        s.x = sx / s.pixels;
        s.y = sy / s.pixels;
    }
    return s;
}
// Waits are long: under the sanitizers, with other tests beside them, real
// clients draw a few frames a second.
constexpr Duration kSlow = 30s;
constexpr int kHull = 100;  // a whole hull has about 250 pixels

// Sky coordinates to a small window's pixels, for a player whose ship is at `own`.
demo::Vec onScreen(demo::Vec sky, demo::Vec own) {
    demo::Vec cam = demo::cameraFor(own, demo::kSmall);
    return {sky.x - cam.x, sky.y - cam.y + demo::kHudHeight};
}

// Waits for a newest frame of the client that pred accepts; the last one
// looked at stays in last.
template <typename Pred>
bool shows(const Client& c, Pred pred, std::optional<Frame>& last, Duration timeout = kSlow) {
    return waitUntil(
        [&] {
            last = c.newestFrame();
            return last && pred(*last);
        },
        timeout);
}

// The ship of player `slot` near `at` on the frame (within a few pixels).
bool shipAt(const Frame& f, int slot, demo::Vec at) {
    Seen s = find(f, colourOf(slot));
    return s.pixels > kHull && std::fabs(s.x - at.x) < 3 && std::fabs(s.y - at.y) < 3;
}

std::string describe(const std::optional<Frame>& f, int slot) {
    if (!f) return "no frame";
    Seen s = find(*f, colourOf(slot));
    return "colour " + std::to_string(slot) + ": " + std::to_string(s.pixels) + " pixels at " +
           std::to_string(s.x) + "," + std::to_string(s.y);
}

TEST(DemoSkyClients, EveryoneSeesEveryoneWhereTheSkyPutThem) {
    Demo demo;
    const std::uint16_t port = demo.port();
    ASSERT_NE(port, 0) << demo.output();
    const std::vector<std::string> args = {"127.0.0.1", std::to_string(port)};
    const demo::Vec a0 = demo::spawnPoint(0), b0 = demo::spawnPoint(1), l0 = demo::spawnPoint(2);

    Client a(args);
    ASSERT_TRUE(demo.waitForOutput("joined sky 1 as player 1\n", kSlow)) << demo.output();
    auto b = std::make_unique<Client>(args);
    ASSERT_TRUE(demo.waitForOutput("joined sky 1 as player 2\n", kSlow)) << demo.output();
    kit::FakeClient light(port);
    ASSERT_TRUE(demo.waitForOutput("joined sky 1 as player 3\n", kSlow)) << demo.output();

    // Each real client sees the other two ships at their start points.
    std::optional<Frame> f;
    EXPECT_TRUE(shows(
        a,
        [&](const Frame& fr) { return shipAt(fr, 1, onScreen(b0, a0)) && shipAt(fr, 2, onScreen(l0, a0)); },
        f))
        << "player 1 sees: " << describe(f, 1) << "; " << describe(f, 2);
    EXPECT_TRUE(shows(
        *b,
        [&](const Frame& fr) { return shipAt(fr, 0, onScreen(a0, b0)) && shipAt(fr, 2, onScreen(l0, b0)); },
        f))
        << "player 2 sees: " << describe(f, 0) << "; " << describe(f, 2);
    EXPECT_TRUE(waitUntil([&] { return light.title() == "Meteor Storm - sky 1 - 3 players - score 0"; }))
        << light.title();

    // Player 3 flies up for a while and stops; player 1 sees it go.
    light.holdKeys({KEY_UP});
    EXPECT_TRUE(shows(
        a,
        [&](const Frame& fr) {
            Seen s = find(fr, colourOf(2));
            return s.pixels > kHull && s.y < onScreen(l0, a0).y - 100;
        },
        f))
        << describe(f, 2);
    light.holdKeys({});
    // Where it stopped, from two frames that agree, in sky coordinates.
    demo::Vec l1;
    ASSERT_TRUE(waitUntil(
        [&] {
            auto first = a.newestFrame();
            std::this_thread::sleep_for(300ms);
            auto second = a.newestFrame();
            if (!first || !second) return false;
            Seen s1 = find(*first, colourOf(2)), s2 = find(*second, colourOf(2));
            if (s1.pixels < kHull || s2.pixels < kHull || std::fabs(s1.y - s2.y) > 0.5) return false;
            demo::Vec cam = demo::cameraFor(a0, demo::kSmall);
            l1 = {static_cast<float>(s2.x) + cam.x, static_cast<float>(s2.y) - demo::kHudHeight + cam.y};
            return true;
        },
        kSlow));
    EXPECT_NEAR(l1.x, l0.x, 2) << "it flew straight up";

    // Player 2 leaves: the sky sees it go, and so does player 1.
    b->terminate();
    EXPECT_TRUE(b->waitExit());
    b.reset();
    EXPECT_TRUE(demo.waitForOutput("player 2 left sky 1\n", kSlow)) << demo.output();
    EXPECT_TRUE(shows(
        a,
        [&](const Frame& fr) {
            return find(fr, colourOf(1)).pixels == 0 && find(fr, colourOf(2)).pixels > kHull;
        },
        f))
        << describe(f, 1);

    // A late joiner takes the free place and sees the sky as it is now:
    // player 1 where it started, player 3 where it flew to.
    Client c(args);
    ASSERT_TRUE(demo.waitForOutput("joined sky 1 as player 4\n", kSlow)) << demo.output();
    EXPECT_TRUE(shows(
        c,
        [&](const Frame& fr) { return shipAt(fr, 0, onScreen(a0, b0)) && shipAt(fr, 2, onScreen(l1, b0)); },
        f))
        << "the late joiner sees: " << describe(f, 0) << "; " << describe(f, 2) << " (player 3 expected at "
        << onScreen(l1, b0).x << "," << onScreen(l1, b0).y << ")";
    EXPECT_TRUE(shows(
        a, [&](const Frame& fr) { return shipAt(fr, 1, onScreen(b0, a0)); }, f))
        << "player 1 sees the newcomer: " << describe(f, 1);

    c.terminate();
    a.terminate();
    EXPECT_TRUE(c.waitExit() && a.waitExit());
    demo.signal(SIGTERM);
    auto status = demo.waitExit(20s);
    ASSERT_TRUE(status) << "the demo did not stop";
    EXPECT_TRUE(status->exited && status->code == 0) << *status;
}

TEST(DemoSkyClients, AStalledPlayerHoldsUpNobodyUntilItIsDropped) {
    Demo demo;
    const std::uint16_t port = demo.port();
    ASSERT_NE(port, 0) << demo.output();
    Client a({"127.0.0.1", std::to_string(port)});
    ASSERT_TRUE(demo.waitForOutput("as player 1\n", kSlow)) << demo.output();
    kit::FakeClient light(port);
    ASSERT_TRUE(demo.waitForOutput("as player 2\n", kSlow)) << demo.output();

    // The frame rates before the stall, on this machine as loaded as it is now.
    auto rates = [&](int* n0, int* n1, double* seconds) {
        a.newestFrame(n0);
        const auto t0 = std::chrono::steady_clock::now();
        const double light1 = light.frameRate(1000ms);
        a.newestFrame(n1);
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return std::pair<double, double>{light1, (*n1 - *n0) / *seconds};
    };
    ASSERT_TRUE(a.waitForFrame(10));
    int n0 = 0, n1 = 0;
    double seconds = 0;
    const auto [lightBefore, realBefore] = rates(&n0, &n1, &seconds);

    kit::FakeClient stalled(port);  // greets, then never reads nor answers
    stalled.stopReading();
    ASSERT_TRUE(demo.waitForOutput("as player 3\n", kSlow)) << demo.output();

    // While the sky waits for the stalled player's replies: the others keep
    // their frame rate, and the sky keeps its time, which shows in how far
    // player 2's ship flies in player 1's frames (260 pixels a second).
    light.holdKeys({KEY_UP});
    std::optional<Frame> f;
    ASSERT_TRUE(shows(
        a,
        [&](const Frame& fr) {
            Seen s = find(fr, colourOf(1));
            return s.pixels > kHull && s.y < onScreen(demo::spawnPoint(1), demo::spawnPoint(0)).y - 20;
        },
        f, 10s))
        << describe(f, 1);
    auto first = a.newestFrame();
    const auto [lightDuring, realDuring] = rates(&n0, &n1, &seconds);
    auto second = a.newestFrame();
    light.holdKeys({});
    EXPECT_EQ(demo.output().find("player 3 left"), std::string::npos) << "dropped too early to tell";
    ASSERT_TRUE(first && second);
    // Generous: the point is that the stalled player does not stop them.
    EXPECT_GT(lightDuring, 0.5 * lightBefore)
        << "frames a second of the light client, " << lightBefore << " before";
    EXPECT_GT(realDuring, 0.5 * realBefore)
        << "frames a second of the real client, " << realBefore << " before";
    EXPECT_GT(lightDuring, 10);
    Seen s0 = find(*first, colourOf(1)), s1 = find(*second, colourOf(1));
    if (s0.pixels > kHull && s1.pixels > kHull) {
        EXPECT_GT((s0.y - s1.y) / seconds, 130) << "pixels a second: the sky ticks at half its rate or less";
    }

    // Dropped after the session's time-out; the others play on.
    EXPECT_TRUE(demo.waitForOutput("player 3 left sky 1", 30s)) << demo.output();
    EXPECT_TRUE(waitUntil([&] { return light.title().find(" - 2 players - ") != std::string::npos; }))
        << light.title();
    const std::uint64_t before = light.frameCount();
    EXPECT_TRUE(waitUntil([&] { return light.frameCount() > before + 20; }));
    EXPECT_FALSE(light.closedByServer());
}

// Two clients on one X server: keys pressed in one window move that player's
// ship in the other's.
TEST(DemoSkyClients, KeysInOneWindowMoveTheShipInAnother) {
    Xvfb x11;
    ASSERT_TRUE(x11.ok()) << "Xvfb did not start";
    const std::string display = x11.display();
    Demo demo;
    auto a = demo.connect(onDisplay(display));
    ASSERT_TRUE(a) << demo.output();
    ASSERT_TRUE(demo.waitForOutput("as player 1\n", kSlow)) << demo.output();
    auto b = demo.connect(onDisplay(display));
    ASSERT_TRUE(b);
    ASSERT_TRUE(demo.waitForOutput("as player 2\n", kSlow)) << demo.output();

    auto grab = [&](const std::string& window) -> std::optional<shot::Image> {
        if (window.empty()) return std::nullopt;
        return shot::captureWindow(display, std::stoul(window));
    };
    auto meanX = [](const shot::Image& img, demo::Color c) {
        int n = 0;
        double sx = 0;
        for (int y = demo::kHudHeight; y < img.height; y++)
            for (int x = 0; x < img.width; x++) {
                const std::uint8_t* p = &img.rgb[(static_cast<std::size_t>(y) * img.width + x) * 3];
                if (p[0] == c.r && p[1] == c.g && p[2] == c.b) {
                    n++;
                    sx += x;
                }
            }
        return n > kHull ? sx / n : -1.0;
    };
    // Both windows open at the demo's place, one over the other, and SDL
    // may replace a client's first window: each window found is moved to a
    // place of its own and raised, until the one found there shows the game
    // (the HUD bar) and can be read back whole.
    std::string windowA, windowB;
    auto showsGame = [&](Client& client, std::string& window, const char* y) {
        std::string seen = "no window";
        bool ok = waitUntil(
            [&] {
                window = findWindow(display, client.pid(), 2s);
                if (window.empty()) return false;
                xdotool(display, {"windowmove", window, "80", y}, 2s);
                // On top: the other window, still at the start place or
                // made after this one, may cover part of it, and no
                // compositor keeps what is covered.
                xdotool(display, {"windowraise", window}, 2s);
                auto img = grab(window);
                if (!img) return false;
                int hud = 0;
                // The whole bar: its text (a score that a hit may make
                // "-50") covers too much of any small corner of it.
                for (int y = 0; y < demo::kHudHeight && y < img->height; y++)
                    for (int x = 0; x < img->width; x++) {
                        const std::uint8_t* p = &img->rgb[(static_cast<std::size_t>(y) * img->width + x) * 3];
                        hud += p[0] == demo::kHudColor.r && p[1] == demo::kHudColor.g &&
                               p[2] == demo::kHudColor.b;
                    }
                seen = std::to_string(img->width) + "x" + std::to_string(img->height) + ", " +
                       std::to_string(hud) + " HUD pixels";
                return hud > img->width * demo::kHudHeight / 2;
            },
            kSlow);
        EXPECT_TRUE(ok) << "no game in window " << window << ": " << seen;
        return ok;
    };
    ASSERT_TRUE(showsGame(*b, windowB, "520"));
    ASSERT_TRUE(showsGame(*a, windowA, "20"));
    ASSERT_TRUE(showsGame(*b, windowB, "520"));
    ASSERT_NE(windowA, windowB);
    // No window manager: focus player 1's window by hand, until it holds.
    ASSERT_TRUE(waitUntil([&] {
        xdotool(display, {"windowfocus", windowA}, 2s);
        return xdotool(display, {"getwindowfocus"}, 2s).out == windowA;
    })) << "the window never took the focus";

    // Player 1's ship (the first colour) in player 2's window.
    double start = -1;
    ASSERT_TRUE(waitUntil(
        [&] {
            auto img = grab(windowB);
            return img && (start = meanX(*img, demo::kPlayerColors[0])) > 0;
        },
        kSlow))
        << "player 2 does not see player 1";
    ASSERT_EQ(xdotool(display, {"keydown", "Right"}).code, 0);
    double now = start;
    EXPECT_TRUE(waitUntil(
        [&] {
            auto img = grab(windowB);
            return img && (now = meanX(*img, demo::kPlayerColors[0])) > start + 80;
        },
        kSlow))
        << "player 1's ship at x " << now << " in player 2's window, started at " << start;
    xdotool(display, {"keyup", "Right"});
}

}  // namespace
