// Shared worlds served to clients over sockets: players that answer, and
// one that greets and then stops reading. The stalled player holds up
// neither the world's tick nor the others' frames, and the world sees it
// leave once its session times out.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "harness.h"
#include "kit/fake_client.h"
#include "vellitor/server.h"
#include "vellitor/world.h"

using namespace vtest;
using namespace std::chrono_literals;

namespace {

struct Roll {
    std::vector<vellitor::PlayerId> players;
    std::uint64_t ticks = 0;
    void join(vellitor::PlayerId p) { players.push_back(p); }
    void leave(vellitor::PlayerId p) { players.erase(std::find(players.begin(), players.end(), p)); }
    int taps = 0;  // presses of the space bar, all players together
    void input(vellitor::PlayerId, const vellitor::Input& in) { taps += in.pressed(vellitor::KEY_SPACE) ? 1 : 0; }
    void tick() { ticks++; }
};

// The games and the world on an event loop a core (0), or all on one loop
// (1), where the stalled player's game shares the loop with the others' and
// with the world's clock.
class WorldServer : public ::testing::TestWithParam<int> {};

TEST_P(WorldServer, AStalledPlayerSlowsNeitherTheTickNorTheOthers) {
    vtest::ScopedLoops loops(GetParam());
    vellitor::WorldOptions rules;
    rules.tickRate = 50;
    vellitor::Worlds<Roll> worlds(rules);
    vellitor::ServerOptions options;
    options.width = 64;
    options.height = 48;
    options.tuning.replyTimeout = 4000ms;
    options.tuning.sendTimeout = 4000ms;
    // The reply time-out alone ends the stalled player here, and goes to the
    // error handler (one that never answered its first frame would be
    // counted and logged as a count instead).
    options.tuning.firstReplyTimeout = 0ms;
    vellitor::Server server(options);
    std::atomic<int> errors{0};
    server.onError([&](const std::string&, const vellitor::Error&) { errors++; });
    std::thread serving([&] {
        server.run([&](vellitor::Session& s) {
            vellitor::Seat<Roll> seat = worlds.join();
            s.setFrameRate(30);
            for (;;) {
                seat.input(s.input());
                auto now = seat.state();
                s.fillScreen({0, 0, static_cast<std::uint8_t>(now->ticks)});
                s.fillRect(0, 0, static_cast<int>(now->players.size()), 1, {255, 255, 255});
                s.present();
            }
        });
    });
    // The test's own seat watches the world.
    vellitor::Seat<Roll> watch = worlds.join();
    auto players = [&] { return watch.state()->players.size(); };

    kit::FakeClient a(server.port()), b(server.port());
    ASSERT_TRUE(waitUntil([&] { return players() == 3 && a.frameCount() > 5 && b.frameCount() > 5; }, 20s));

    kit::FakeClient stalled(server.port());  // greets, never reads nor answers
    stalled.stopReading();
    ASSERT_TRUE(waitUntil([&] { return players() == 4; }, 10s));

    // While its session waits for replies that never come.
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t ticks = watch.ticks();
    const double rateA = a.frameRate(1500ms), rateB = b.frameRate(500ms);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double tickRate = static_cast<double>(watch.ticks() - ticks) / seconds;
    EXPECT_EQ(players(), 4u) << "the stalled player was dropped before the measurement ended";
    // Generous margins: the machine is shared; without the worlds' own
    // clock and lock-free I/O these would be 0.
    EXPECT_GT(rateA, 18) << "frames a second";
    EXPECT_GT(rateB, 18) << "frames a second";
    EXPECT_GT(tickRate, 30) << "ticks a second";
    EXPECT_LT(tickRate, 55) << "ticks a second";

    // Dropped after the reply time-out; the world sees it leave, the others play on.
    EXPECT_TRUE(waitUntil([&] { return players() == 3; }, 20s)) << players() << " players";
    EXPECT_TRUE(waitUntil([&] { return errors.load() >= 1; })) << "the time-out went to the error handler";
    EXPECT_FALSE(a.closedByServer() || b.closedByServer());
    const std::uint64_t framesA = a.frameCount();
    EXPECT_TRUE(waitUntil([&] { return a.frameCount() > framesA + 10; }, 10s));

    server.stop();
    serving.join();
    EXPECT_TRUE(waitUntil([&] { return players() == 1; }, 10s)) << "every player left at the stop";
}

// A key held for a few frames is one press in the world, however many
// reports and ticks it spans, with nothing but seat.input(s.input()) in the
// game: the session keeps the press until input() hands it on, and the world
// keeps it until its tick.
TEST_P(WorldServer, EachPressReachesTheWorldOnce) {
    vtest::ScopedLoops loops(GetParam());
    vellitor::WorldOptions rules;
    rules.tickRate = 20;          // slower than the frames: several inputs a tick
    rules.inputsPerTick = 1;      // and each past the first replaces the one kept
    vellitor::Worlds<Roll> worlds(rules);
    vellitor::Server server;
    std::thread serving([&] {
        server.run([&](vellitor::Session& s) {
            vellitor::Seat<Roll> seat = worlds.join();
            s.setFrameRate(60);
            for (;;) {
                seat.input(s.input());
                s.fillScreen({0, 0, 0});
                s.present();
            }
        });
    });
    vellitor::Seat<Roll> watch = worlds.join();
    kit::FakeClient a(server.port());
    ASSERT_TRUE(waitUntil([&] { return watch.state()->players.size() == 2 && a.frameCount() > 5; }, 10s));
    for (int press = 0; press < 3; press++) {
        std::uint64_t answered = a.requestsAnswered();
        a.holdKeys({vellitor::KEY_SPACE});
        ASSERT_TRUE(waitUntil([&] { return a.requestsAnswered() > answered + 6; }, 10s));
        answered = a.requestsAnswered();
        a.holdKeys({});
        ASSERT_TRUE(waitUntil([&] { return a.requestsAnswered() > answered + 6; }, 10s));
    }
    const std::uint64_t ticks = watch.ticks();
    ASSERT_TRUE(waitUntil([&] { return watch.ticks() > ticks + 2; }, 10s));
    EXPECT_EQ(watch.state()->taps, 3);
    server.stop();
    serving.join();
}

INSTANTIATE_TEST_SUITE_P(Loops, WorldServer, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("OneACore") : std::string("OneForAll");
                         });

}  // namespace
