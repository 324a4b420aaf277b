// Stopping a server on SIGINT (Ctrl-C) and SIGTERM (systemd, docker stop,
// kill) the right way: a handler that only records the signal, and the
// server stopped from the library's event loop, outside any signal handler.
//
//   int main() {
//       vellitor::StopSignals signals;        // SIGINT and SIGTERM are caught from here on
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
//
// How it works. StopSignals installs a handler for SIGINT and SIGTERM (a
// Boost.Asio signal set on the server library's first event loop): whichever
// thread a signal lands on, the handler only writes its number down and the
// loop takes it from there. No signal is blocked, so StopSignals may be made
// at any point of main(), with other threads running or not, and programs
// the server starts do not inherit blocked signals. A signal that comes
// while nobody watches or waits (between StopSignals and watch(), say) is
// kept for the next watch or wait: it neither ends the process nor gets
// lost. Signals that came before StopSignals was made are not its own.
//
// The handler is installed with SA_RESTART, so that plain blocking reads and
// writes interrupted by it go on; poll(), sleeps and sockets with a time-out
// still return EINTR in whichever thread the signal lands on, as with any
// signal handler, and must be retried.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace vellitor {

class Server;

class StopSignals {
public:
    // Catches SIGINT and SIGTERM from now on, whatever they did before: an
    // ignored SIGINT too (a shell starts background jobs with SIGINT
    // ignored). Starts the library's event loops when nothing holds them
    // yet, and holds them while it lives. Throws Error(Io) when the signals
    // cannot be caught or a loop cannot start.
    StopSignals();
    // Puts SIGINT and SIGTERM back to what they did before it was made
    // (unless another Boost.Asio signal set in the process still catches
    // them). Signals it kept and nobody took go with it. Watches it made
    // get no signals after it.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Waits for SIGINT or SIGTERM, at most `timeout`: the signal's number, or
    // 0 at the time-out. One signal is taken by one wait; while a watch is
    // on, it takes the signals and a wait gets none of them. Call it from a
    // thread of your own (main()), not from a game or a handler of the
    // library's loops: there it throws Error(InvalidArgument).
    int wait(std::chrono::milliseconds timeout = std::chrono::milliseconds::max());

    // What a signal made a watch do, for a log line.
    enum class Action { Stop, Drain };

    // Acts on the server on the signals: the first SIGINT or SIGTERM calls
    // server.stop(); with a drain time above 0 a first SIGTERM calls
    // server.drain(drainFor) instead, and the next signal stop(). `told`,
    // when given, is called before each action. Both run on the library's
    // first event loop: `told` must be quick and must not wait for a game.
    // A signal kept from before the watch is acted on at once. The watch
    // ends when it has stopped the server, or when it is destroyed: keep it
    // in a variable made after the server, so that it ends first. With more
    // than one watch on, the oldest takes the signals.
    class Watch {
    public:
        Watch(Watch&&) noexcept;
        Watch& operator=(Watch&&) = delete;
        // Acts no more: once it returns, this watch calls neither `told` nor
        // the server. From any thread; from inside `told` too, and then the
        // action `told` was told of is left out.
        ~Watch();

    private:
        friend class StopSignals;
        struct Impl;
        Watch();
        std::unique_ptr<Impl> impl_;
    };
    Watch watch(Server& server, std::chrono::milliseconds drainFor = std::chrono::milliseconds(0),
                std::function<void(int signal, Action action)> told = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vellitor
