// A server that stops on signals with vellitor::StopSignals, for
// server_signals_test.cpp: signals go to a whole process, so the test runs
// this program and signals it.
//
//   signals_probe watch DRAIN_MS [ignored]
//                                  serves one player of its own (a socket that
//                                  greets and never answers) until a signal;
//                                  `ignored`: SIGINT and SIGTERM ignored before
//                                  StopSignals, as a shell's background job
//   signals_probe wait             waits for signals with StopSignals::wait
//   signals_probe early            with another thread running, makes
//                                  StopSignals, sends itself SIGTERM, and only
//                                  then watches a server
//   signals_probe told-ends-watch  a watch destroyed by its own told: the
//                                  stop it was told of is left out, and the
//                                  next signal goes to a wait
//   signals_probe dispositions     what SIGINT and SIGTERM do before, while
//                                  and after a StopSignals lives
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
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

int watch(long drainMs, bool ignored) {
    if (ignored) {
        signal(SIGINT, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
    }
    vellitor::StopSignals signals;
    vellitor::ServerOptions o;
    o.tuning.replyTimeout = o.tuning.sendTimeout = std::chrono::seconds(60);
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
    // Two signals while no wait is on: each is kept for one wait.
    kill(getpid(), SIGTERM);
    kill(getpid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < 3; i++) say("kept " + std::to_string(signals.wait(std::chrono::milliseconds(1000))));
    say("ready");
    for (int i = 0; i < 2; i++) say("signal " + std::to_string(signals.wait()));
    return 0;
}

// A thread that runs until the end of the scope.
class OtherThread {
public:
    OtherThread()
        : thread_([this] {
              std::unique_lock<std::mutex> lock(mutex_);
              changed_.wait(lock, [this] { return done_; });
          }) {}
    ~OtherThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

int early() {
    OtherThread other;
    vellitor::StopSignals signals;
    kill(getpid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    say("signalled before the watch");
    vellitor::Server server(vellitor::ServerOptions{});
    auto w = signals.watch(server, std::chrono::milliseconds(0), [](int sig, vellitor::StopSignals::Action a) {
        say("told " + std::to_string(sig) + (a == vellitor::StopSignals::Action::Drain ? " drain" : " stop"));
    });
    server.run([](vellitor::Session&) {});
    say("run returned");
    return 0;
}

int toldEndsWatch() {
    vellitor::StopSignals signals;
    vellitor::Server server(vellitor::ServerOptions{});
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    std::optional<vellitor::StopSignals::Watch> w;
    w.emplace(signals.watch(server, std::chrono::milliseconds(0), [&](int sig, vellitor::StopSignals::Action) {
        say("told " + std::to_string(sig));
        w.reset();
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        changed.notify_all();
    }));
    say("watching");
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return ended; })) return 2;
    }
    // Not stopped: accept() waits out its time-out rather than refuse.
    try {
        server.accept(std::chrono::milliseconds(200));
        say("a client came");
    } catch (const vellitor::Error& e) {
        say(e.code() == vellitor::ErrorCode::Timeout ? "not stopped" : std::string("accept: ") + e.what());
    }
    say("next " + std::to_string(signals.wait(std::chrono::seconds(10))));
    return 0;
}

// What a signal does now, in words.
std::string disposition(int sig) {
    struct sigaction now {};
    sigaction(sig, nullptr, &now);
    std::string what = now.sa_handler == SIG_DFL   ? "default"
                       : now.sa_handler == SIG_IGN ? "ignored"
                                                   : "handler " + std::to_string(reinterpret_cast<std::uintptr_t>(
                                                                      now.sa_handler));
    if (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN && (now.sa_flags & SA_RESTART) != 0)
        what += " restarting";
    return what;
}

void ownHandler(int) {}

int dispositions() {
    struct Case {
        const char* name;
        void (*before)(int);
    } cases[] = {{"default", SIG_DFL}, {"ignored", SIG_IGN}, {"own handler", ownHandler}};
    int failed = 0;
    for (const Case& c : cases) {
        for (const int sig : {SIGINT, SIGTERM}) {
            struct sigaction sa {};
            sa.sa_handler = c.before;
            sigaction(sig, &sa, nullptr);
            const std::string before = disposition(sig);
            std::string during;
            {
                vellitor::StopSignals signals;
                during = disposition(sig);
            }
            const std::string after = disposition(sig);
            const std::string line = std::string(c.name) + " " + std::to_string(sig) + ": " + before + ", then " +
                                     during + ", then " + after;
            const bool caught = during != before && during.rfind("handler ", 0) == 0 &&
                                during.find(" restarting") != std::string::npos;
            const bool putBack = after == before;
            say(line + (caught && putBack ? " (ok)" : " (wrong)"));
            if (!caught || !putBack) failed++;
        }
    }
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "watch" && (argc == 3 || (argc == 4 && std::string(argv[3]) == "ignored")))
        return watch(std::atol(argv[2]), argc == 4);
    if (mode == "wait") return waitMode();
    if (mode == "early") return early();
    if (mode == "told-ends-watch") return toldEndsWatch();
    if (mode == "dispositions") return dispositions();
    std::fprintf(stderr, "usage: signals_probe watch DRAIN_MS [ignored] | wait | early | told-ends-watch | dispositions\n");
    return 2;
}
