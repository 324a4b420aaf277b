// The server guide's multiplayer example, built and played by real clients:
// two players share a court and see each other's paddles, a third opens
// the next court, and a player who leaves vanishes from the other's screen.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "process.h"

using namespace vtest;

namespace {

const Pixel kYou{255, 210, 0}, kThem{230, 230, 230}, kBall{255, 90, 90};
constexpr int kWidth = 400, kHeight = 300, kPaddle = 8 * 60;

class Pong : public Process {
public:
    Pong() : Process({PONG_SERVER_PATH, "0"}) {}
};

// Paddle pixels of one colour on the left and on the right half.
struct Paddles {
    int left = 0, right = 0;
};
Paddles paddles(const Frame& f, Pixel c) {
    return {f.count(c, 0, 0, kWidth / 2, kHeight), f.count(c, kWidth / 2, 0, kWidth, kHeight)};
}

// Waits for a newest frame of the client that pred accepts; the last one
// looked at stays in *last.
template <typename Pred>
bool seen(const Client& c, Pred pred, std::optional<Frame>* last) {
    return waitUntil(
        [&] {
            *last = c.newestFrame();
            return *last && pred(**last);
        },
        20s);
}

TEST(PongServer, TwoPlayersShareACourtAndTheThirdOpensTheNext) {
    Pong server;
    const std::string port = std::to_string(server.port());
    ASSERT_NE(port, "0") << server.output();

    Client left({"127.0.0.1", port});
    ASSERT_TRUE(server.waitForOutput("player 1 joined court 1\n")) << server.output();
    Client right({"127.0.0.1", port});
    ASSERT_TRUE(server.waitForOutput("player 2 joined court 1\n")) << server.output();

    // Each sees its own paddle in yellow on its side and the other's in
    // white on the other side, and the ball between them.
    std::optional<Frame> f;
    EXPECT_TRUE(seen(
        left,
        [](const Frame& fr) {
            Paddles you = paddles(fr, kYou), them = paddles(fr, kThem);
            return you.left == kPaddle && you.right == 0 && them.right == kPaddle && them.left == 0;
        },
        &f))
        << "first player's view";
    EXPECT_TRUE(seen(
        right,
        [](const Frame& fr) {
            Paddles you = paddles(fr, kYou), them = paddles(fr, kThem);
            return you.right == kPaddle && you.left == 0 && them.left == kPaddle && them.right == 0;
        },
        &f))
        << "second player's view";
    EXPECT_TRUE(seen(
        right, [](const Frame& fr) { return fr.count(kBall) == 64; }, &f))
        << "the ball";

    // The third player waits alone in court 2: no other paddle, no ball.
    Client third({"127.0.0.1", port});
    ASSERT_TRUE(server.waitForOutput("player 3 joined court 2\n")) << server.output();
    EXPECT_TRUE(seen(
        third,
        [](const Frame& fr) {
            return paddles(fr, kYou).left == kPaddle && fr.count(kThem) == 0 && fr.count(kBall) == 0;
        },
        &f))
        << "alone in court 2";

    // The first player closes the window: the court sees it leave, and the
    // second player is left alone with the ball stopped.
    left.terminate();
    EXPECT_TRUE(left.waitExit());
    EXPECT_TRUE(server.waitForOutput("player 1 left court 1")) << server.output();
    EXPECT_TRUE(seen(
        right,
        [](const Frame& fr) {
            return paddles(fr, kYou).right == kPaddle && fr.count(kThem) == 0 && fr.count(kBall) == 0;
        },
        &f))
        << "the player who left is gone";
    // A newcomer fills the free place in court 1, not court 2.
    Client fourth({"127.0.0.1", port});
    EXPECT_TRUE(server.waitForOutput("player 4 joined court 1\n")) << server.output();
    EXPECT_TRUE(seen(
        fourth,
        [](const Frame& fr) {
            Paddles you = paddles(fr, kYou), them = paddles(fr, kThem);
            return you.left == kPaddle && them.right == kPaddle;
        },
        &f))
        << "the newcomer takes the free left side";
}

}  // namespace
