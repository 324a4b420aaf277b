// A game server built outside the repository against the installed server
// library: one player, one frame of a single colour, then it waits for the
// player to leave.
//
//   one_frame PORT      prints "listening on port N", "presented" once the
//                       client has shown the frame, and "the player left"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "vellitor/server.h"

int main(int argc, char* argv[]) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    vellitor::ServerOptions options;
    options.port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
    options.width = 64;
    options.height = 48;
    try {
        vellitor::Server server(options);
        std::printf("listening on port %u\n", server.port());
        vellitor::Session player = server.accept(std::chrono::seconds(30));
        player.fillScreen({0x12, 0x34, 0x56});
        player.present();
        player.keyboard();  // a request waits for every reply before its own: the KEEP_ALIVE is in
        std::printf("presented\n");
        try {
            for (;;) {
                player.keyboard();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        } catch (const vellitor::Error& e) {
            if (e.code() != vellitor::ErrorCode::Closed) throw;
        }
        std::printf("the player left\n");
        return 0;
    } catch (const vellitor::Error& e) {
        std::fprintf(stderr, "one_frame: %s\n", e.what());
        return 1;
    }
}
