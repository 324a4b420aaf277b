// Inside the server library: one world's clock, queue and snapshot, for the
// library and for tests that step a world without its clock.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "reactor.h"
#include "vellitor/world.h"

namespace vellitor::detail {

using TickClock = std::chrono::steady_clock;

// When the tick after the one due at `due` is due, seen at `now` once that
// tick has run: one period later, or now when the world has fallen a whole
// period behind. A late world slows down; it never runs a burst to catch up.
TickClock::time_point nextTick(TickClock::time_point due, TickClock::time_point now,
                               TickClock::duration period);

// One world: a game, the events posted for its next tick, its newest
// snapshot and the timer on one of the reactor's loops that ticks it.
//
// Once started, the game is called on that loop's thread only, one call at
// a time (the last leaves may reach it from whichever thread lets go of the
// Room last, when no tick can run any more). The pending timer holds the
// Room by a weak pointer: it ticks while somebody holds the Room, and the
// Room and its game go with the last holder, on whatever thread that is.
class Room : public std::enable_shared_from_this<Room> {
public:
    Room(WorldId id, std::unique_ptr<Game> game, const WorldOptions& options);
    ~Room();  // no tick can be running: the leaves still queued reach the game
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;

    WorldId id() const { return id_; }
    std::atomic<int> players{0};  // seated now; written under the lobby's lock

    // From any thread: queued for the next tick, in this order.
    void join(PlayerId p);
    void leave(PlayerId p);
    void input(PlayerId p, const Input& in);
    std::shared_ptr<const void> snapshot() const;
    std::uint64_t ticks() const { return ticks_.load(); }
    std::chrono::microseconds tickLag() const { return std::chrono::microseconds(lagUs_.load()); }

    // Runs one tick now: the queued events, the game's tick, the snapshot.
    // Nothing once stopped. For a Room that is not started (tests), or on
    // its loop.
    void step();
    // Ticks at the tick rate on the reactor's next loop, from a Room held by
    // a shared_ptr. Starts once.
    void start(std::shared_ptr<reactor::Reactor> reactor);
    // From any thread, a loop's or a fiber's included, and never waits for
    // the loop: no tick starts after it returns. A tick already started on
    // the loop (its queue taken) finishes, snapshot and all, perhaps after
    // stop() has returned; one in the caller's own call stack (the game
    // closing its own world) finishes when the caller returns. The leaves
    // still queued reach the game afterwards, on the loop, with no tick
    // after them. Further calls do nothing.
    void stop();
    // The loop the world ticks on, once started (for tests).
    boost::asio::io_context& context() const;

private:
    struct Event {
        enum Kind { Join, Leave, Act } kind;
        PlayerId player;
        Input input;
    };
    void post(Event&& e);
    bool tick();                                    // step() unless stopped
    void arm(TickClock::time_point due);            // on the loop
    void onTimer();                                 // on the loop, held by a shared_ptr
    void finish();                                  // applies the queued leaves; no tick after

    const WorldId id_;
    // Declared first, let go last: the timer below needs its loop.
    std::shared_ptr<reactor::Reactor> reactor_;
    const std::unique_ptr<Game> game_;  // the loop's alone once started
    const int inputsPerTick_;
    const TickClock::duration period_;
    std::vector<Event> ticking_;  // step()'s alone: the events of the tick it runs

    mutable std::mutex mutex_;  // guards what follows; held for no call into the game
    std::vector<Event> queue_;
    std::unordered_map<PlayerId, std::pair<int, std::size_t>> pending_;  // inputs queued, index of the last
    std::shared_ptr<const void> snapshot_;
    bool stopping_ = false;

    std::atomic<std::uint64_t> ticks_{0};
    std::atomic<std::int64_t> lagUs_{0};  // how late the newest tick started
    // Set by start() before the loop sees the Room; then used on the loop
    // only (and destroyed by the last holder, when no handler holds the Room).
    boost::asio::io_context* context_ = nullptr;
    std::optional<boost::asio::steady_timer> timer_;
    TickClock::time_point due_;  // the loop's: when the next tick is due
};

// Every open world of one Worlds, and who sits where.
class Lobby : public std::enable_shared_from_this<Lobby> {
public:
    Lobby(const WorldOptions& options, std::function<std::unique_ptr<Game>(WorldId)> make);
    void seat(WorldId world, std::shared_ptr<Room>* room, PlayerId* player);
    void unseat(const std::shared_ptr<Room>& room, PlayerId player);
    std::vector<WorldInfo> list() const;

private:
    const WorldOptions options_;
    const std::function<std::unique_ptr<Game>(WorldId)> make_;
    mutable std::mutex mutex_;  // guards the map and the counts of players; no I/O, no ticks under it
    std::map<WorldId, std::shared_ptr<Room>> open_;
    PlayerId lastPlayer_ = 0;
    std::shared_ptr<reactor::Reactor> reactor_;  // the loops the worlds tick on
};

}  // namespace vellitor::detail
