// A complete Vellitor game server: one player moves a box with the arrow
// keys, a dot follows the mouse, a click beeps, and Escape ends the game.
//
//   minimal_server [PORT]        PORT 0 lets the system choose; default 7000
//   vellitor 127.0.0.1 PORT      in another terminal
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vellitor/server.h"

namespace {

const vellitor::Color kBackground{16, 24, 64}, kBox{255, 200, 0}, kWhite{255, 255, 255}, kRed{255, 60, 60};
const int kSize = 40;  // the box's side

// 50 ms of a 441 Hz square wave: unsigned 8-bit mono samples at 44100 Hz.
std::vector<std::uint8_t> beep() {
    std::vector<std::uint8_t> samples(vellitor::protocol::AUDIO_FREQUENCY / 20);
    for (std::size_t i = 0; i < samples.size(); i++) samples[i] = (i / 50) % 2 ? 160 : 96;
    return samples;
}

// A whole frame every time: after a present the picture is undefined. On a
// Canvas, so that a test can draw it into a RecordingCanvas.
void draw(vellitor::Canvas& screen, int x, int y, const vellitor::MouseReport& mouse, bool down) {
    screen.fillScreen(kBackground);
    screen.fillRect(x, y, kSize, kSize, kBox);
    screen.drawRect(x - 2, y - 2, kSize + 4, kSize + 4, kWhite);
    screen.fillEllipse(mouse.signedX(), mouse.signedY(), 4, 4, down ? kRed : kWhite);
}

// Returns when the player presses Escape; throws vellitor::Error when the
// connection fails (ErrorCode::Left: the player closed the window).
void play(vellitor::Session& player) {
    player.setWindowTitle("Minimal Vellitor server");
    player.setFrameRate(30);  // present() then keeps to 30 frames a second
    const std::vector<std::uint8_t> click = beep();
    int x = (player.width() - kSize) / 2, y = (player.height() - kSize) / 2;
    bool wasDown = false;

    for (;;) {
        // Input first, so the frame shows it: the newest reports, at once.
        // present() asks for them with every frame and reads them as they
        // come, so a distant player costs no round trip per frame.
        const vellitor::Input in = player.input();
        if (in.pressed(vellitor::KEY_ESCAPE)) return;
        if (in.held(vellitor::KEY_LEFT)) x -= 4;
        if (in.held(vellitor::KEY_RIGHT)) x += 4;
        if (in.held(vellitor::KEY_UP)) y -= 4;
        if (in.held(vellitor::KEY_DOWN)) y += 4;
        x = std::clamp(x, 0, player.width() - kSize);
        y = std::clamp(y, 0, player.height() - kSize);

        // The mouse reports the buttons held: a click is a button down now
        // that was up in the frame before.
        const bool down = in.mouse.held(vellitor::MOUSE_LEFT);
        if (down && !wasDown) {
            std::printf("click at %d,%d\n", in.mouse.signedX(), in.mouse.signedY());
            player.audio(click);
        }
        wasDown = down;

        draw(player, x, y, in.mouse, down);
        player.present();  // sends the frame; waits only when too many are unanswered
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line at once, also into a pipe
    vellitor::ServerOptions options;
    options.port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 7000);
    options.width = 320;
    options.height = 240;

    try {
        vellitor::Server server(options);
        std::printf("listening on port %u\n", server.port());

        vellitor::Session player = server.accept();  // waits for a client and shakes hands
        std::printf("%s joined\n", player.peer().c_str());
        try {
            play(player);
            std::printf("Escape pressed");
        } catch (const vellitor::Error& e) {
            if (e.code() != vellitor::ErrorCode::Left) throw;
            std::printf("the player left");
        }
        std::printf(" after %llu frames\n", static_cast<unsigned long long>(player.frames()));
        return 0;  // the session closes the connection, and the client ends
    } catch (const vellitor::Error& e) {
        std::fprintf(stderr, "minimal_server: %s\n", e.what());
        return 1;
    }
}
