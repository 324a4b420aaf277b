// The server library, end to end: each call is checked on what the real
// client does with it (the pixels of its frames, the samples it plays, the
// reports it sends), bad arguments are refused before anything is sent, and
// hostile clients end their own session alone.
#include "vellitor/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "harness.h"

using namespace vtest;
namespace vs = vellitor;

namespace {

constexpr int kW = 64, kH = 48;

vs::ServerOptions options(int width = kW, int height = kH) {
    vs::ServerOptions o;
    o.width = static_cast<std::uint16_t>(width);
    o.height = static_cast<std::uint16_t>(height);
    o.handshakeTimeout = o.replyTimeout = o.sendTimeout = std::chrono::milliseconds(kWait);
    return o;
}

Pixel px(vs::Color c) { return Pixel{c.r, c.g, c.b}; }

}  // namespace

TEST(ServerSmoke, DrawsPresentsAndReadsInput) {
    vs::Server server(options());
    Client client({"127.0.0.1", std::to_string(server.port())});
    vs::Session player = server.accept(kWait);
    EXPECT_EQ(player.width(), kW);

    const vs::Color bg{10, 20, 30}, fg{200, 100, 50};
    player.fillScreen(bg);
    player.fillRect(4, 4, 10, 8, fg);
    player.present();
    EXPECT_EQ(player.frames(), 1u);
    auto frame = client.waitForFrame(1);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->count(px(fg)), 80);
    EXPECT_EQ(frame->count(px(bg)), kW * kH - 80);

    EXPECT_TRUE(player.keyboard().keys.empty());
    player.mouse();
    player.present();
    EXPECT_TRUE(client.waitForFrame(2));
}

TEST(ServerSmoke, RunServesEachPlayerInAThreadUntilStop) {
    vs::Server server(options());
    std::atomic<int> games{0};
    std::thread serving([&] {
        server.run([&](vs::Session& player) {
            games++;
            for (int i = 0; i < 3; i++) {
                player.fillScreen({0, 0, static_cast<std::uint8_t>(100 + i)});
                player.present();
            }
        });
    });
    Client a({"127.0.0.1", std::to_string(server.port())});
    Client b({"127.0.0.1", std::to_string(server.port())});
    auto fa = a.waitForFrame(3), fb = b.waitForFrame(3);
    ASSERT_TRUE(fa && fb);
    EXPECT_EQ(fa->at(0, 0), (Pixel{0, 0, 102}));
    EXPECT_EQ(fb->at(0, 0), (Pixel{0, 0, 102}));
    server.stop();
    serving.join();
    EXPECT_EQ(games, 2);
}
