// Stopping a server on SIGINT (Ctrl-C) and SIGTERM (systemd, docker stop,
// kill) the right way: both signals blocked in every thread, and one thread
// that waits for them and stops the server from outside any signal handler.
//
//   int main() {
//       vellitor::StopSignals signals;        // first, before any thread
//       vellitor::Server server(options);
//       auto watch = signals.watch(server);   // SIGINT or SIGTERM: server.stop()
//       server.run(game);                     // returns once every game has ended
//   }                                         // watch ends before the server goes
//
// With a drain time, a first SIGTERM drains the server instead (no new
// players, the games in progress go on until then) and a second signal, or
// SIGINT at any time, stops it at once:
//
//   auto watch = signals.watch(server, std::chrono::seconds(30));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace vellitor {

class Server;

class StopSignals {
public:
    // Blocks SIGINT and SIGTERM in the calling thread, and so in every thread
    // started after it, and puts both back to their default action (a shell
    // starts background jobs with SIGINT ignored, and an ignored signal never
    // arrives). Make it first thing in main(): a signal that finds a thread
    // that does not block it ends the whole process there. Throws
    // Error(InvalidArgument) when the process has other threads already, and
    // Error(Io) when the signals cannot be watched.
    StopSignals();
    // Puts the calling thread's signal mask back as it was.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Waits for SIGINT or SIGTERM, at most `timeout`: the signal's number, or
    // 0 at the time-out. One signal is taken by one wait.
    int wait(std::chrono::milliseconds timeout = std::chrono::milliseconds::max());

    // What a signal made a watch do, for a log line.
    enum class Action { Stop, Drain };

    // A thread that waits for the signals and acts on the server: the first
    // SIGINT or SIGTERM calls server.stop(); with a drain time above 0 a first
    // SIGTERM calls server.drain(drainFor) instead, and the next signal
    // stop(). `told`, when given, is called on that thread before each
    // action. The watch ends when it has stopped the server, or when it is
    // destroyed: keep it in a variable made after the server, so that it
    // ends first.
    class Watch {
    public:
        Watch(Watch&&) noexcept;
        Watch& operator=(Watch&&) = delete;
        ~Watch();  // ends the thread (without acting) and waits for it

    private:
        friend class StopSignals;
        Watch() = default;
        int cancel_ = -1;
        std::thread thread_;
    };
    Watch watch(Server& server, std::chrono::milliseconds drainFor = std::chrono::milliseconds(0),
                std::function<void(int signal, Action action)> told = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vellitor
