// Shared worlds: many players in one game, each in a session of their own.
//
//   struct Pong { void join(PlayerId); void leave(PlayerId);
//                 void input(PlayerId, const vellitor::Input&);  // taps included
//                 void tick(); /* + what players draw */ };
//
//   vellitor::Worlds<Pong> courts(options);             // before the server
//   server.run([&](vellitor::Session& s) {
//       vellitor::Seat<Pong> seat = courts.join();       // placed in a world
//       for (;;) {
//           seat.input(s.input());                       // to the next tick
//           std::shared_ptr<const Pong> now = seat.state();
//           draw(*now, seat.player(), s);                // no lock held
//           s.present();
//       }
//   });                                                  // ~Seat: the world sees the leave
//
// Each world owns one game object and ticks it on one of the server
// library's event loops, as a timer on that loop (the loops are shared by
// every server and set of worlds in the process; worlds are dealt to them in
// turn): at every tick it hands the game the joins, leaves and inputs posted
// since the last tick, in the order they were posted, calls tick(), and
// publishes a copy of the game. A world costs no thread of its own. Players
// only take a short lock to post an input or to fetch the newest copy, which
// nobody writes again: a slow player draws from an older copy and then skips
// to the newest, and holds up nobody. The game's tick() must not block: while
// it runs, the other worlds and games on its loop wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vellitor/input.h"
#include "vellitor/server.h"

namespace vellitor {

using PlayerId = std::uint32_t;  // 1, 2, ...: one Worlds never gives a number twice
using WorldId = int;             // 1, 2, ...: a world opens with the lowest number not in use

struct WorldOptions {
    double tickRate = 30;     // ticks a second, on the world's own clock (a timer)
    int playersPerWorld = 8;  // join() fills a world up to this many, then opens the next
    // A player's inputs kept between two ticks: beyond this the newest
    // replaces the last one kept, so a player that sends faster than the world
    // ticks costs nothing more.
    int inputsPerTick = 8;
};

struct WorldInfo {
    WorldId id = 0;
    int players = 0;
    // How late the newest tick started after its due time: near zero while
    // the world keeps its clock, a tick or more when its game is too slow.
    std::chrono::microseconds tickLag{0};
};

namespace detail {

// What a world runs, with the game's type out of the way.
class Game {
public:
    virtual ~Game() = default;
    virtual void join(PlayerId player) = 0;
    virtual void leave(PlayerId player) = 0;
    virtual void input(PlayerId player, const Input& in) = 0;
    virtual void tick() = 0;
    virtual std::shared_ptr<const void> snapshot() const = 0;  // a copy nobody changes
};

class Room;
class Lobby;

class SeatBase {
public:
    SeatBase() = default;
    SeatBase(SeatBase&&) noexcept;
    SeatBase& operator=(SeatBase&&) noexcept;
    ~SeatBase();

    explicit operator bool() const { return room_ != nullptr; }
    PlayerId player() const { return player_; }
    WorldId world() const;
    int players() const;          // in the world now
    std::uint64_t ticks() const;  // the world's ticks so far
    // A frame's input (Session::input()) for the game's next tick. Inputs
    // posted between two ticks reach the game one by one, in order; beyond
    // WorldOptions::inputsPerTick the newest replaces the last one kept and
    // takes over its presses, so no tap is lost.
    // world(), players(), ticks(), input() and Seat::state() throw
    // Error(InvalidArgument) on a seat that is in no world (moved from, or
    // after leave()); leave() and player() never throw.
    void input(const Input& in);
    // Kept for one release: a raw report, whose taps the seat works out.
    void input(const KeyboardReport& keys, const MouseReport& mouse);
    void leave();

protected:
    SeatBase(std::shared_ptr<Lobby> lobby, std::shared_ptr<Room> room, PlayerId player);
    std::shared_ptr<const void> snapshot() const;

private:
    friend class Lobby;
    std::shared_ptr<Lobby> lobby_;
    std::shared_ptr<Room> room_;
    PlayerId player_ = 0;
    Keys oldKeys_;  // the reports of input(keys, mouse)
};

std::shared_ptr<Lobby> makeLobby(const WorldOptions& options,
                                 std::function<std::unique_ptr<Game>(WorldId)> make);
// Seats a player: in the first world with room (world 0), or in that world.
void seat(Lobby& lobby, WorldId world, std::shared_ptr<Room>* room, PlayerId* player);
std::vector<WorldInfo> list(const Lobby& lobby);
void metrics(const Lobby& lobby, std::string& out);

template <typename G, typename = void>
struct TakesInput : std::false_type {};
template <typename G>
struct TakesInput<G, std::void_t<decltype(std::declval<G&>().input(PlayerId{}, std::declval<const Input&>()))>>
    : std::true_type {};

template <typename G>
class GameOf : public Game {
public:
    explicit GameOf(G game) : game_(std::move(game)) {}
    void join(PlayerId p) override { game_.join(p); }
    void leave(PlayerId p) override { game_.leave(p); }
    void input(PlayerId p, const Input& in) override {
        if constexpr (TakesInput<G>::value) {
            game_.input(p, in);
        } else {  // a game written before Input (kept for one release)
            KeyboardReport report;
            for (Key k : in.keys.heldKeys()) report.keys.push_back(static_cast<std::uint8_t>(k));
            game_.input(p, report, in.mouse);
        }
    }
    void tick() override { game_.tick(); }
    // A copy that nobody holds any more is written over rather than a new
    // one made: its lists keep their memory, so that once they have grown a
    // tick allocates next to nothing, and the players' threads do not free
    // what the world's loop allocated. A count of one means that only this
    // list holds the copy and no reader can take it again; the fence orders
    // the last reader's reads before this write.
    std::shared_ptr<const void> snapshot() const override {
        if constexpr (std::is_copy_assignable_v<G>) {
            for (const std::shared_ptr<G>& copy : copies_) {
                if (copy.use_count() == 1) {
                    std::atomic_thread_fence(std::memory_order_acquire);
                    *copy = game_;
                    return copy;
                }
            }
            auto copy = std::make_shared<G>(game_);
            if (copies_.size() < kCopiesKept) copies_.push_back(copy);
            return copy;
        } else {
            return std::make_shared<const G>(game_);
        }
    }

private:
    // The newest copy, one or two that slow players still draw from, and one free.
    static constexpr std::size_t kCopiesKept = 4;
    G game_;
    mutable std::vector<std::shared_ptr<G>> copies_;  // the ticking loop's alone
};

}  // namespace detail

template <typename G>
class Worlds;

// A player's place in a world, from join() until leave() or destruction.
// Movable, not copyable; use it from the player's own session (one thread
// or fiber at a time). leave() and the destructor never wait for the world's
// loop, so a game may end a seat on any loop, that world's own included.
template <typename G>
class Seat : public detail::SeatBase {
public:
    Seat() = default;
    // The game as the newest tick left it: the same object for everyone who
    // asks before the next tick, and nobody changes it. Never null.
    std::shared_ptr<const G> state() const { return std::static_pointer_cast<const G>(snapshot()); }

private:
    friend class Worlds<G>;
    using SeatBase::SeatBase;
};

// The worlds of one game type G, and the players' places in them. G is a
// copyable class with these members, called on the world's event loop only,
// one at a time:
//   void join(PlayerId);   void leave(PlayerId);
//   void input(PlayerId, const Input&);  // (or, for one release, the
//                                        // old (PlayerId, KeyboardReport, MouseReport))
//   void tick();            // advances the world by 1/tickRate seconds
// None of them may block (no sleep, no lock held for long, no socket or file
// that may wait): the loop that ticks this world also ticks other worlds and
// runs players' games, which wait meanwhile. A tick that takes longer than
// its period slows its world down (tickLag shows it), never makes it burst.
// After each tick the world copies G; seats hand out that copy. The last
// player to leave closes the world: no tick starts after that (one already
// under way finishes), the queued leaves still reach the game, and the game
// is freed when nothing holds the world any more.
template <typename G>
class Worlds {
public:
    // make(id) builds the game of a world that opens. Throws
    // Error(InvalidArgument) for options out of range, and Error(Io) when the
    // library's event loops are not running yet and cannot start; join()
    // throws Error(InvalidArgument) for a game without a default constructor
    // and no make, and for a world number below 0.
    explicit Worlds(WorldOptions options = {}, std::function<G(WorldId)> make = nullptr)
        : lobby_(detail::makeLobby(
              options, [make = std::move(make)](WorldId id) -> std::unique_ptr<detail::Game> {
                  if (make) return std::make_unique<detail::GameOf<G>>(make(id));
                  if constexpr (std::is_default_constructible_v<G>)
                      return std::make_unique<detail::GameOf<G>>(G());
                  else
                      throw Error(ErrorCode::InvalidArgument,
                                  "no make function for a game without a default constructor");
              })) {}

    // Into the world with the lowest number that has room, else into a new one.
    Seat<G> join() { return join(0); }
    // Into world id, opened if it is not open, whatever its number of players:
    // for a game that places players itself (a lobby, a friend's world).
    Seat<G> join(WorldId id) {
        std::shared_ptr<detail::Room> room;
        PlayerId player = 0;
        detail::seat(*lobby_, id, &room, &player);
        return Seat<G>(lobby_, std::move(room), player);
    }
    // The open worlds, lowest number first.
    std::vector<WorldInfo> list() const { return detail::list(*lobby_); }
    // The worlds as metrics, in Prometheus's text format, for
    // Server::onMetrics: how many are open, the players in them and the
    // largest tick lag.
    void metrics(std::string& out) const { detail::metrics(*lobby_, out); }

private:
    std::shared_ptr<detail::Lobby> lobby_;
};

}  // namespace vellitor
