// Two-player Pong on shared worlds: every two players who connect share a
// court. Up and Down move your paddle (yours is yellow), Escape leaves.
//
//   pong_server [PORT]           PORT 0 lets the system choose; default 7001
//   vellitor 127.0.0.1 PORT      twice, in two more terminals
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vellitor/server.h"
#include "vellitor/world.h"

namespace {

constexpr int kWidth = 400, kHeight = 300;
constexpr int kPaddleW = 8, kPaddleH = 60, kMargin = 16, kBall = 8;
constexpr double kTickRate = 60;
constexpr float kDt = 1.0f / kTickRate;
constexpr float kPaddleSpeed = 240, kBallSpeed = 180;  // pixels a second
const vellitor::Color kCourt{10, 40, 20}, kLine{60, 100, 70}, kYou{255, 210, 0}, kThem{230, 230, 230},
    kBallColor{255, 90, 90};

// The shared state and its rules. The world calls these from its clock,
// one at a time, and players draw from copies of it: it needs no lock.
struct Pong {
    struct Side {
        vellitor::PlayerId player = 0;  // 0: nobody
        float y = kHeight / 2.0f;       // the paddle's centre
        int move = 0;                   // -1 up, +1 down
        int score = 0;
    };
    Side sides[2];  // left, right
    float ballX = kWidth / 2.0f, ballY = kHeight / 2.0f, vx = kBallSpeed, vy = kBallSpeed / 2;

    bool playing() const { return sides[0].player && sides[1].player; }
    const Side* sideOf(vellitor::PlayerId p) const {
        for (const Side& s : sides)
            if (s.player == p) return &s;
        return nullptr;
    }

    void join(vellitor::PlayerId p) {
        for (Side& s : sides)
            if (!s.player) {
                s = Side{};
                s.player = p;
                break;
            }
        sides[0].score = sides[1].score = 0;
        serve();
    }
    void leave(vellitor::PlayerId p) {
        for (Side& s : sides)
            if (s.player == p) s = Side{};
    }
    void input(vellitor::PlayerId p, const vellitor::Input& in) {
        for (Side& s : sides)
            if (s.player == p) s.move = in.held(vellitor::KEY_DOWN) - in.held(vellitor::KEY_UP);
    }
    void tick() {
        for (Side& s : sides)
            s.y = std::clamp(s.y + s.move * kPaddleSpeed * kDt, kPaddleH / 2.0f, kHeight - kPaddleH / 2.0f);
        if (!playing()) return;  // the ball waits for two players
        ballX += vx * kDt;
        ballY += vy * kDt;
        if ((ballY < kBall / 2.0f && vy < 0) || (ballY > kHeight - kBall / 2.0f && vy > 0)) vy = -vy;
        const float reach = kMargin + kPaddleW + kBall / 2.0f;  // where a paddle returns the ball
        for (int i = 0; i < 2; i++) {
            Side& s = sides[i];
            const bool atPaddle = i == 0 ? ballX < reach && vx < 0 : ballX > kWidth - reach && vx > 0;
            if (atPaddle && std::abs(ballY - s.y) < (kPaddleH + kBall) / 2.0f) vx = -vx;
        }
        if (ballX < 0 || ballX > kWidth) {
            sides[ballX < 0 ? 1 : 0].score++;
            serve();
        }
    }
    void serve() {
        ballX = kWidth / 2.0f;
        ballY = kHeight / 2.0f;
        vx = -vx;
    }
};

// One player's view of a court, drawn from a snapshot in the player's game
// (or, in a test, into a RecordingCanvas).
void draw(const Pong& pong, vellitor::PlayerId me, vellitor::Canvas& screen) {
    screen.fillScreen(kCourt);
    for (int y = 0; y < kHeight; y += 20) screen.fillRect(kWidth / 2 - 1, y, 2, 10, kLine);
    for (int i = 0; i < 2; i++) {
        const Pong::Side& s = pong.sides[i];
        if (!s.player) continue;
        const int x = i == 0 ? kMargin : kWidth - kMargin - kPaddleW;
        screen.fillRect(x, static_cast<int>(s.y) - kPaddleH / 2, kPaddleW, kPaddleH,
                        s.player == me ? kYou : kThem);
    }
    if (pong.playing())
        screen.fillRect(static_cast<int>(pong.ballX) - kBall / 2, static_cast<int>(pong.ballY) - kBall / 2,
                        kBall, kBall, kBallColor);
}

std::string title(const Pong& pong, vellitor::PlayerId me, vellitor::WorldId court) {
    const std::string name = "Pong - court " + std::to_string(court);
    const Pong::Side* mine = pong.sideOf(me);
    if (!mine || !pong.playing()) return name + " - waiting for a second player";
    const Pong::Side& theirs = mine == &pong.sides[0] ? pong.sides[1] : pong.sides[0];
    return name + " - you " + std::to_string(mine->score) + " : " + std::to_string(theirs.score);
}

}  // namespace

int main(int argc, char* argv[]) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line at once, also into a pipe
    vellitor::WorldOptions rules;
    rules.tickRate = kTickRate;
    rules.playersPerWorld = 2;  // two to a court; the third opens court 2
    // Declared before the server, so that it outlives every session.
    vellitor::Worlds<Pong> courts(rules);

    vellitor::ServerOptions options;
    options.port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 7001);
    options.width = kWidth;
    options.height = kHeight;
    try {
        vellitor::Server server(options);
        std::printf("listening on port %u\n", server.port());

        // One game per player, each on a fiber running this; it ends when the player
        // leaves, and the seat's destructor tells the court.
        server.run([&](vellitor::Session& player) {
            vellitor::Seat<Pong> seat = courts.join();
            const vellitor::PlayerId me = seat.player();
            std::printf("player %u joined court %d\n", me, seat.world());
            player.setFrameRate(30);  // the court ticks at 60 whatever the frame rates
            std::string shown;
            try {
                for (;;) {
                    // The frame's input, at once (present() asks for it).
                    const vellitor::Input in = player.input();
                    if (in.pressed(vellitor::KEY_ESCAPE)) break;
                    seat.input(in);  // for the court's next tick

                    // The newest state; the court may tick on while we draw.
                    std::shared_ptr<const Pong> pong = seat.state();
                    if (std::string t = title(*pong, me, seat.world()); t != shown) {
                        player.setWindowTitle(t);
                        shown = t;
                    }
                    draw(*pong, me, player);
                    player.present();
                }
            } catch (const vellitor::Error& e) {
                std::printf("player %u left court %d: %s\n", me, seat.world(), e.what());
                return;
            }
            std::printf("player %u left court %d\n", me, seat.world());
        });
        return 0;
    } catch (const vellitor::Error& e) {
        std::fprintf(stderr, "pong_server: %s\n", e.what());
        return 1;
    }
}
