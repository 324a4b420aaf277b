// Games on the event loops' fibers: many players' games take turns on one
// loop, each at its own frame rate, without a thread of their own; players
// come and go; and a game that waits while it handles an exception gets its
// own exception back, whatever the others on its loop threw meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "harness.h"
#include "kit/proc.h"
#include "kit/fake_client.h"
#include "vellitor/server.h"

using namespace vtest;
using namespace std::chrono_literals;

namespace {

class GameThreads : public ::testing::Test {
protected:
    void serve(vellitor::ServerOptions o, std::function<void(vellitor::Session&)> game) {
        o.width = 32;
        o.height = 24;
        server = std::make_unique<vellitor::Server>(o);
        server->onError([this](const std::string& peer, const vellitor::Error& e) {
            std::lock_guard<std::mutex> lock(mutex);
            errors.emplace_back(peer, e.what());
        });
        runner = std::thread([this, game] { server->run(game); });
    }

    void TearDown() override {
        if (server) server->stop();
        if (runner.joinable()) runner.join();
    }

    std::vector<std::pair<std::string, std::string>> reported() {
        std::lock_guard<std::mutex> lock(mutex);
        return errors;
    }

    std::unique_ptr<vellitor::Server> server;
    std::thread runner;
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> errors;
};

void paced(vellitor::Session& player) {
    player.setFrameRate(30);
    for (std::uint8_t i = 0;; i++) {
        player.fillScreen({i, 0, 0});
        player.present();
    }
}

TEST_F(GameThreads, ManyGamesTakeTurnsOnOneThreadEachAtItsRate) {
    ScopedLoops oneLoop(1);
    vellitor::ServerOptions o;
    serve(o, paced);
    const long long threadsBefore = kit::statusField(0, "Threads");

    constexpr int kPlayers = 12;
    std::vector<std::unique_ptr<kit::FakeClient>> players;
    for (int i = 0; i < kPlayers; i++) players.push_back(std::make_unique<kit::FakeClient>(server->port()));
    ASSERT_TRUE(waitUntil([&] {
        for (auto& p : players)
            if (p->frameCount() < 10) return false;
        return true;
    }));
    // Each client has a thread of its own; the players' games have none.
    EXPECT_LE(kit::statusField(0, "Threads") - threadsBefore, kPlayers + 1);
    // Games that did not take turns would show one player at 30 frames a
    // second and the rest at 0. Counted over the same second for all, and
    // held to the leader rather than to a rate: a loaded machine (a sanitizer
    // build beside other tests) slows every game alike.
    std::vector<std::size_t> before;
    for (auto& p : players) before.push_back(p->frameCount());
    std::this_thread::sleep_for(1s);
    std::vector<std::size_t> gained;
    for (int i = 0; i < kPlayers; i++) gained.push_back(players[i]->frameCount() - before[i]);
    const std::size_t most = *std::max_element(gained.begin(), gained.end());
    EXPECT_GE(most, 5u) << "frames in a second, the most of any player";
    for (int i = 0; i < kPlayers; i++)
        EXPECT_GE(gained[i] * 2, most) << "player " << i << ": " << gained[i] << " frames to the leader's " << most;

    // Players come and go, their games' stacks and sockets reused, while the
    // others play on.
    for (int i = 0; i < 20; i++) {
        kit::FakeClient passing(server->port());
        ASSERT_TRUE(waitUntil([&] { return passing.frameCount() >= 2; })) << "player " << i;
    }
    EXPECT_TRUE(waitUntil([&] { return server->stats().players == kPlayers; })) << server->stats().players;
    EXPECT_EQ(server->stats().left, 20u);
    for (auto& p : players) {
        const std::size_t seen = p->frameCount();
        EXPECT_TRUE(waitUntil([&] { return p->frameCount() >= seen + 5; }));
        EXPECT_FALSE(p->closedByServer());
    }
    EXPECT_TRUE(reported().empty());
}

TEST_F(GameThreads, AGameThatWaitsInACatchBlockRethrowsItsOwnException) {
    // Every game in its catch block at once, several on each loop (the
    // loops a core, as a server runs them), each waiting for its frames
    // while the others run; then they rethrow one after another, each while
    // those behind it still handle their own.
    const int kGames = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) + 1;
    vellitor::ServerOptions o;
    std::atomic<int> inCatch{0}, rethrown{0};
    serve(o, [&](vellitor::Session& player) {
        player.setFrameRate(30);
        try {
            throw std::runtime_error("thrown by the game of " + player.peer());
        } catch (const std::exception&) {
            const int order = inCatch++;
            for (int i = 0; i < 90 && inCatch < kGames; i++) player.present();
            for (int i = 0; i < 90 && rethrown < order; i++) player.present();
            player.present();
            rethrown++;
            throw;
        }
    });
    std::vector<std::unique_ptr<kit::FakeClient>> players;
    for (int i = 0; i < kGames; i++) players.push_back(std::make_unique<kit::FakeClient>(server->port()));
    ASSERT_TRUE(waitUntil([&] { return static_cast<int>(reported().size()) == kGames; }, 20s))
        << reported().size() << " errors";
    EXPECT_EQ(inCatch, kGames);
    for (const auto& [peer, what] : reported())
        EXPECT_NE(what.find("the game ended with an exception: thrown by the game of " + peer),
                  std::string::npos)
            << peer << ": " << what;
}

TEST(GameThreadOptions, AStackTooSmallForAGameIsRefused) {
    vellitor::ServerOptions o;
    o.tuning.gameStack = 16 * 1024;
    try {
        vellitor::Server server(o);
        ADD_FAILURE() << "accepted";
    } catch (const vellitor::Error& e) {
        EXPECT_EQ(e.code(), vellitor::ErrorCode::InvalidArgument) << e.what();
    }
}

}  // namespace
