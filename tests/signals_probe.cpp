// A server that stops on signals with vellitor::StopSignals, for
// server_signals_test.cpp: signals go to a whole process, so the test runs
// this program and signals it.
//
//   signals_probe watch DRAIN_MS   serves one player of its own (a socket that
//                                  greets and never answers) until a signal
//   signals_probe wait             waits for signals with StopSignals::wait
//   signals_probe late             makes StopSignals after another thread
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "vellitor/server.h"
#include "vellitor/signals.h"

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// A player that greets and then reads nothing: its session stays in
// present() until the server closes it.
int idlePlayer(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
    if (send(fd, "VC1", 3, 0) != 3) return -1;
    return fd;
}

int watch(long drainMs) {
    vellitor::StopSignals signals;
    vellitor::ServerOptions o;
    o.replyTimeout = o.sendTimeout = std::chrono::seconds(60);
    vellitor::Server server(o);
    say("signals_probe listening on 127.0.0.1:" + std::to_string(server.port()));
    auto w = signals.watch(server, std::chrono::milliseconds(drainMs),
                           [](int sig, vellitor::StopSignals::Action a) {
                               say("told " + std::to_string(sig) +
                                   (a == vellitor::StopSignals::Action::Drain ? " drain" : " stop"));
                           });
    const int player = idlePlayer(server.port());
    if (player < 0) return 2;
    server.run([](vellitor::Session& s) {
        say("playing");
        try {
            for (;;) {
                s.fillScreen({1, 2, 3});
                s.present();
            }
        } catch (const vellitor::Error& e) {
            say(std::string("game ended: ") +
                (e.code() == vellitor::ErrorCode::Stopped ? "stopped" : e.what()));
            throw;
        }
    });
    const vellitor::ServerStats st = server.stats();
    say("run returned: " + std::to_string(st.stopped) + " stopped, " + std::to_string(st.failed) + " failed");
    close(player);
    return 0;
}

int waitMode() {
    vellitor::StopSignals signals;
    const auto t0 = std::chrono::steady_clock::now();
    const int none = signals.wait(std::chrono::milliseconds(200));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    say("timed out with " + std::to_string(none) + " after " + (ms >= 190 ? "the time-out" : "too little"));
    say("ready");
    for (int i = 0; i < 2; i++) say("signal " + std::to_string(signals.wait()));
    return 0;
}

int late() {
    std::thread other([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
    try {
        vellitor::StopSignals signals;
        say("accepted");
    } catch (const vellitor::Error& e) {
        say(std::string("refused: ") + e.what());
        other.join();
        return 3;
    }
    other.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "watch" && argc == 3) return watch(std::atol(argv[2]));
    if (mode == "wait") return waitMode();
    if (mode == "late") return late();
    std::fprintf(stderr, "usage: signals_probe watch DRAIN_MS | wait | late\n");
    return 2;
}
