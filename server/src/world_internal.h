// Inside the server library: one world's clock, queue and snapshot, for the
// library and for tests that step a world without its thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "vellitor/world.h"

namespace vellitor::detail {

using TickClock = std::chrono::steady_clock;

// When the tick after the one due at `due` is due, seen at `now` once that
// tick has run: one period later, or now when the world has fallen a whole
// period behind. A late world slows down; it never runs a burst to catch up.
TickClock::time_point nextTick(TickClock::time_point due, TickClock::time_point now,
                               TickClock::duration period);

// One world: a game, the events posted for its next tick, its newest
// snapshot and the thread that ticks it.
class Room {
public:
    Room(WorldId id, std::unique_ptr<Game> game, const WorldOptions& options);
    ~Room();  // stops the thread
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;

    WorldId id() const { return id_; }
    std::atomic<int> players{0};  // seated now; written under the lobby's lock

    // From any thread: queued for the next tick, in this order.
    void join(PlayerId p);
    void leave(PlayerId p);
    void input(PlayerId p, const KeyboardReport& keys, const MouseReport& mouse);
    std::shared_ptr<const void> snapshot() const;
    std::uint64_t ticks() const { return ticks_.load(); }
    std::chrono::microseconds tickLag() const { return std::chrono::microseconds(lagUs_.load()); }

    // Runs one tick now: the queued events, the game's tick, the snapshot.
    void step();
    void start();  // the thread, stepping at the tick rate
    void stop();   // ends the thread after its current tick; the queue is applied

private:
    struct Event {
        enum Kind { Join, Leave, Input } kind;
        PlayerId player;
        KeyboardReport keys;
        MouseReport mouse;
    };
    void post(Event&& e);
    void run();

    const WorldId id_;
    const std::unique_ptr<Game> game_;  // the tick thread's alone
    const int inputsPerTick_;
    const TickClock::duration period_;
    std::vector<Event> ticking_;  // step()'s alone: the events of the tick it runs

    mutable std::mutex mutex_;  // guards what follows; held for no call into the game
    std::vector<Event> queue_;
    std::unordered_map<PlayerId, std::pair<int, std::size_t>> pending_;  // inputs queued, index of the last
    std::shared_ptr<const void> snapshot_;
    bool stopping_ = false;
    std::condition_variable wake_;

    std::atomic<std::uint64_t> ticks_{0};
    std::atomic<std::int64_t> lagUs_{0};  // how late the newest tick started
    std::thread thread_;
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
};

}  // namespace vellitor::detail
