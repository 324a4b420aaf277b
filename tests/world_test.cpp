// Shared worlds without sockets: where players are placed, what reaches a
// world's tick and in which order, its clock, its snapshots under players
// that read while it ticks, and its place on the library's event loops:
// no thread per world, and closing a world from anywhere, its own loop
// included.
#include "vellitor/world.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "kit/proc.h"
#include "reactor.h"
#include "world_internal.h"

using namespace vellitor;
using namespace std::chrono_literals;

namespace {

// A game that writes down everything the world tells it.
struct Recorder {
    std::vector<std::string> log;
    int ticks = 0;
    void join(PlayerId p) { log.push_back("join " + std::to_string(p)); }
    void leave(PlayerId p) { log.push_back("leave " + std::to_string(p)); }
    void input(PlayerId p, const Input& in) {
        std::string line = "input " + std::to_string(p) + " " + std::to_string(in.mouse.x);
        for (Key k : in.keys.pressedKeys()) line += " +" + std::to_string(k);
        log.push_back(line);
    }
    void tick() {
        ticks++;
        log.push_back("tick");
    }
};

// "x" or "x+k": the mouse at x, and key k pressed since the last input.
Input at(const std::string& text) {
    Input in;
    in.mouse.x = static_cast<std::uint16_t>(std::stoi(text));
    if (std::size_t plus = text.find('+'); plus != std::string::npos) {
        KeyboardReport r;
        r.keys.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(plus + 1))));
        in.keys.take(r);
    }
    return in;
}

std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
    return out;
}

std::string show(const std::vector<WorldInfo>& worlds) {
    std::string out;
    for (const WorldInfo& w : worlds)
        out += (out.empty() ? "" : " ") + std::to_string(w.id) + ":" + std::to_string(w.players);
    return out;
}

TEST(WorldPlacement, FillsUpToTheCapAndClosesEmptyWorlds) {
    // Steps: "+" joins by the default rule, "+N" joins world N, "-i" makes
    // the i-th seat of the case leave. After each step the open worlds are
    // listed as id:players.
    struct Step {
        std::string op;
        WorldId seatedIn;  // for a join
        std::string open;
    };
    struct Case {
        const char* name;
        int cap;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"fills world 1, then opens world 2",
         2,
         {{"+", 1, "1:1"},
          {"+", 1, "1:2"},
          {"+", 2, "1:2 2:1"},
          {"+", 2, "1:2 2:2"},
          {"+", 3, "1:2 2:2 3:1"}}},
        {"a seat freed in world 1 is taken before world 2's",
         2,
         {{"+", 1, "1:1"}, {"+", 1, "1:2"}, {"+", 2, "1:2 2:1"}, {"-0", 0, "1:1 2:1"}, {"+", 1, "1:2 2:1"}}},
        {"an empty world closes and its number is given again",
         1,
         {{"+", 1, "1:1"},
          {"+", 2, "1:1 2:1"},
          {"+", 3, "1:1 2:1 3:1"},
          {"-1", 0, "1:1 3:1"},
          {"+", 2, "1:1 2:1 3:1"},
          {"-0", 0, "2:1 3:1"},
          {"-2", 0, "2:1"},
          {"-3", 0, ""},
          {"+", 1, "1:1"}}},
        {"the game's own choice: any world, past the cap",
         1,
         {{"+5", 5, "5:1"},
          {"+5", 5, "5:2"},
          {"+", 1, "1:1 5:2"},
          {"+", 2, "1:1 2:1 5:2"},
          {"+", 3, "1:1 2:1 3:1 5:2"},
          {"+", 4, "1:1 2:1 3:1 4:1 5:2"},
          {"+", 6, "1:1 2:1 3:1 4:1 5:2 6:1"}}},
        {"one player per world leaving and coming back",
         8,
         {{"+", 1, "1:1"}, {"-0", 0, ""}, {"+", 1, "1:1"}, {"+", 1, "1:2"}, {"-1", 0, "1:1"}, {"-2", 0, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorldOptions options;
        options.playersPerWorld = c.cap;
        Worlds<Recorder> worlds(options);
        std::vector<Seat<Recorder>> seats;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.op);
            if (s.op[0] == '+') {
                seats.push_back(s.op.size() == 1 ? worlds.join() : worlds.join(std::stoi(s.op.substr(1))));
                EXPECT_EQ(seats.back().world(), s.seatedIn);
            } else {
                seats.at(std::stoul(s.op.substr(1))).leave();
            }
            EXPECT_EQ(show(worlds.list()), s.open);
        }
    }
}

TEST(WorldPlacement, PlayerNumbersAreNeverGivenTwice) {
    Worlds<Recorder> worlds;
    std::vector<PlayerId> seen;
    for (int i = 0; i < 5; i++) {
        Seat<Recorder> seat = worlds.join();
        seen.push_back(seat.player());
    }
    EXPECT_EQ(seen, (std::vector<PlayerId>{1, 2, 3, 4, 5}));
}

TEST(WorldPlacement, RejectsOptionsAndCallsThatCannotWork) {
    auto options = [](double rate, int cap, int inputs) {
        WorldOptions o;
        o.tickRate = rate;
        o.playersPerWorld = cap;
        o.inputsPerTick = inputs;
        return o;
    };
    for (const WorldOptions& o : {options(0, 8, 8), options(-1, 8, 8), options(1.0 / 0.0, 8, 8),
                                  options(30, 0, 8), options(30, 8, 0)}) {
        try {
            Worlds<Recorder> worlds(o);
            ADD_FAILURE() << "accepted tick rate " << o.tickRate << ", cap " << o.playersPerWorld
                          << ", inputs " << o.inputsPerTick;
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), ErrorCode::InvalidArgument);
        }
    }
    Worlds<Recorder> worlds;
    EXPECT_THROW(worlds.join(-1), Error);
    Seat<Recorder> none;
    EXPECT_FALSE(none);
    EXPECT_THROW(none.state(), Error);
    EXPECT_THROW(none.input({}, {}), Error);
    none.leave();  // nothing to leave: no effect
}

// A world stepped by hand, without its clock.
struct Stepped {
    WorldOptions options;
    detail::Room room;
    explicit Stepped(int inputsPerTick = 8)
        : room(7, std::make_unique<detail::GameOf<Recorder>>(Recorder()), withInputs(inputsPerTick)) {}
    static WorldOptions withInputs(int n) {
        WorldOptions o;
        o.inputsPerTick = n;
        return o;
    }
    std::shared_ptr<const Recorder> state() const {
        return std::static_pointer_cast<const Recorder>(room.snapshot());
    }
};

TEST(WorldTick, HandsTheGameWhatCameInOrderThenTicks) {
    // Posts: "jN" join, "lN" leave, "N:x" input of player N with mouse x,
    // "N:x+k" with key k pressed too; "|" runs a tick.
    struct Case {
        const char* name;
        int inputsPerTick;
        std::vector<std::string> posts;
        std::string log;
    };
    const Case cases[] = {
        {"joins, inputs and leaves in the order posted, players interleaved",
         8,
         {"j1", "j2", "1:10", "2:20", "1:11", "l2", "|"},
         "join 1, join 2, input 1 10, input 2 20, input 1 11, leave 2, tick"},
        {"a tick with nothing posted still ticks", 8, {"|", "|"}, "tick, tick"},
        {"inputs past the limit: the newest takes the last place, the first ones stay",
         2,
         {"j1", "1:1", "1:2", "1:3", "1:4", "|"},
         "join 1, input 1 1, input 1 4, tick"},
        {"the limit is per player and per tick",
         1,
         {"1:1", "2:1", "1:2", "2:2", "|", "1:3", "|"},
         "input 1 2, input 2 2, tick, input 1 3, tick"},
        {"a tap in an input that the newest replaces still reaches the game",
         1,
         {"j1", "1:1", "1:2+7", "1:3", "1:4+9", "|", "1:5", "|"},
         "join 1, input 1 4 +7 +9, tick, input 1 5, tick"},
        {"the newest keeps the place of the last kept, ahead of a later leave",
         2,
         {"1:1", "1:2", "l2", "1:3", "|"},
         "input 1 1, input 1 3, leave 2, tick"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stepped w(c.inputsPerTick);
        for (const std::string& p : c.posts) {
            if (p == "|")
                w.room.step();
            else if (p[0] == 'j')
                w.room.join(static_cast<PlayerId>(std::stoul(p.substr(1))));
            else if (p[0] == 'l')
                w.room.leave(static_cast<PlayerId>(std::stoul(p.substr(1))));
            else
                w.room.input(static_cast<PlayerId>(std::stoul(p)), at(p.substr(p.find(':') + 1)));
        }
        EXPECT_EQ(join(w.state()->log), c.log);
    }
}

TEST(WorldTick, SnapshotsAreNeverChangedAfterTheyAreHandedOut) {
    Stepped w;
    std::shared_ptr<const Recorder> before = w.state();
    ASSERT_TRUE(before);
    EXPECT_EQ(before->ticks, 0) << "a world has a state before its first tick";
    w.room.join(1);
    w.room.step();
    std::shared_ptr<const Recorder> after = w.state();
    EXPECT_EQ(before->ticks, 0);
    EXPECT_TRUE(before->log.empty());
    EXPECT_EQ(after->ticks, 1);
    EXPECT_EQ(w.state(), after) << "one object for every reader until the next tick";
    EXPECT_EQ(w.room.ticks(), 1u);
}

TEST(WorldTick, KeepsItsScheduleAndNeverBurstsToCatchUp) {
    using T = detail::TickClock;
    const T::time_point t0{};
    const T::duration p = 10ms;
    struct Case {
        const char* name;
        T::duration now;  // after t0, when the tick due at t0 has run
        T::duration next;
    };
    const Case cases[] = {
        {"on time: one period later", 1ms, 10ms},
        {"a little late: the schedule holds", 9ms, 10ms},
        {"just a period late: the next one at once and from then on", 10ms, 10ms},
        {"three periods late: at once, the missed ones dropped", 35ms, 35ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detail::nextTick(t0, t0 + c.now, p) - t0, c.next);
    }
}

// A game whose every state holds its tick count several times over: a
// reader that saw parts of two ticks would find them unequal.
struct Counter {
    std::vector<std::uint64_t> copies = std::vector<std::uint64_t>(64, 0);
    std::map<PlayerId, std::uint32_t> lastInput;
    int outOfOrder = 0;
    std::vector<PlayerId> players;
    void join(PlayerId p) { players.push_back(p); }
    void leave(PlayerId p) { players.erase(std::find(players.begin(), players.end(), p)); }
    void input(PlayerId p, const KeyboardReport&, const MouseReport& m) {
        const std::uint32_t n = std::uint32_t(m.y) << 16 | m.x;
        outOfOrder += n <= lastInput[p];
        lastInput[p] = n;
    }
    void tick() {
        for (auto& c : copies) c++;
    }
};

template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(WorldTick, SnapshotsNobodyHoldsAreWrittenOverButNeverOneStillHeld) {
    Stepped w;
    w.room.join(1);
    w.room.step();
    std::shared_ptr<const Recorder> held = w.state();
    ASSERT_EQ(held->ticks, 1);
    std::set<const Recorder*> handedOut;
    for (int i = 0; i < 50; i++) {
        w.room.step();
        handedOut.insert(w.state().get());  // and let go at once
    }
    EXPECT_EQ(handedOut.count(held.get()), 0u) << "a held snapshot was written over";
    EXPECT_EQ(held->ticks, 1);
    EXPECT_EQ(join(held->log), "join 1, tick");
    EXPECT_LE(handedOut.size(), 2u) << "the copies nobody held were not used again";
    EXPECT_EQ(w.state()->ticks, 51);

    // Let go, the old one is used again, with the newest state in it.
    const Recorder* was = held.get();
    held.reset();
    std::set<const Recorder*> after;
    for (int i = 0; i < 4; i++) {
        w.room.step();
        after.insert(w.state().get());
    }
    EXPECT_EQ(after.count(was), 1u);
    EXPECT_EQ(w.state()->ticks, 55);
}

TEST(WorldLoops, TicksOnItsOwnClockWhileFastAndStalledPlayersRead) {
    WorldOptions options;
    options.tickRate = 100;
    Worlds<Counter> worlds(options);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};

    // A stalled player: seated, holds an old snapshot, never reads again.
    Seat<Counter> stalled = worlds.join();
    std::shared_ptr<const Counter> held = stalled.state();

    // Busy players post input and read snapshots as fast as they can.
    std::vector<std::thread> busy;
    for (int i = 0; i < 3; i++) {
        busy.emplace_back([&] {
            Seat<Counter> seat = worlds.join();
            std::uint32_t n = 0;
            while (!done) {
                n++;
                MouseReport m;
                m.x = static_cast<std::uint16_t>(n);
                m.y = static_cast<std::uint16_t>(n >> 16);
                seat.input({}, m);
                auto s = seat.state();
                for (auto c : s->copies) torn += c != s->copies[0];
            }
        });
    }

    ASSERT_TRUE(waitFor([&] { return stalled.players() == 4; }));
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t firstTick = stalled.ticks();
    std::this_thread::sleep_for(1s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = static_cast<double>(stalled.ticks() - firstTick) / seconds;
    done = true;
    for (auto& t : busy) t.join();

    // Generous: the machine is shared; the point is that nobody holds it up.
    EXPECT_GT(rate, 40) << "ticks a second";
    EXPECT_LT(rate, 110) << "ticks a second: no burst";
    EXPECT_EQ(torn.load(), 0) << "a snapshot changed while read";
    EXPECT_EQ(held->copies[0], held->copies[63]);
    auto now = stalled.state();
    EXPECT_GT(now->copies[0], held->copies[0]) << "a stalled player skips to the newest state";
    EXPECT_EQ(now->lastInput.size(), 3u) << "every busy player's input arrived";
    EXPECT_EQ(now->outOfOrder, 0) << "inputs out of order";

    // The busy players left when their threads ended; the world saw it.
    EXPECT_TRUE(waitFor([&] { return stalled.state()->players == std::vector<PlayerId>{stalled.player()}; }));
    EXPECT_EQ(stalled.players(), 1);
}

TEST(WorldLoops, TheLastLeaveClosesTheWorld) {
    WorldOptions options;
    options.tickRate = 1000;
    Worlds<Counter> worlds(options);
    std::weak_ptr<const Counter> last;
    {
        Seat<Counter> a = worlds.join();
        Seat<Counter> b = worlds.join();
        ASSERT_TRUE(waitFor([&] { return a.state()->players.size() == 2; }));
        b.leave();
        EXPECT_FALSE(b);
        ASSERT_TRUE(waitFor([&] { return a.state()->players.size() == 1; }));
        EXPECT_EQ(worlds.list().size(), 1u);
    }
    EXPECT_TRUE(worlds.list().empty());
    // A new world: a new game, not the old one's state.
    Seat<Counter> c = worlds.join();
    EXPECT_EQ(c.world(), 1);
    EXPECT_TRUE(waitFor([&] { return c.state()->players == std::vector<PlayerId>{c.player()}; }))
        << c.state()->players.size() << " players";
}

// A game that counts its ticks and leaves where the test sees them, through
// every copy, and can act from inside its own tick (on the world's loop).
struct Probe {
    struct Shared {
        std::atomic<int> ticks{0};
        std::atomic<int> leaves{0};
        std::function<void(int)> onTick;  // set before the world starts
        std::chrono::microseconds busy{0};
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    void join(PlayerId) {}
    void leave(PlayerId) { shared->leaves++; }
    void input(PlayerId, const KeyboardReport&, const MouseReport&) {}
    void tick() {
        const int n = ++shared->ticks;
        // A game that takes a while, so that a stop from another thread
        // finds a tick under way.
        const auto until = std::chrono::steady_clock::now() + shared->busy;
        while (std::chrono::steady_clock::now() < until) {
        }
        if (shared->onTick) shared->onTick(n);
    }
};

TEST(WorldLoops, ManyWorldsTickWithoutAThreadEach) {
    const long long before = kit::statusField(0, "Threads");
    ASSERT_GT(before, 0);
    std::shared_ptr<reactor::Reactor> loops = reactor::acquire();
    WorldOptions options;
    options.tickRate = 100;
    options.playersPerWorld = 1;
    Worlds<Counter> worlds(options);
    // More worlds than loops by 50: a thread per world could not stay
    // within the bound below.
    const std::size_t n = loops->size() + 50;
    std::vector<Seat<Counter>> seats;
    for (std::size_t i = 0; i < n; i++) seats.push_back(worlds.join());
    ASSERT_EQ(worlds.list().size(), n);
    EXPECT_TRUE(waitFor([&] {
        for (const auto& s : seats)
            if (s.state()->copies[0] < 3) return false;
        return true;
    })) << "every world ticks";
    const long long during = kit::statusField(0, "Threads");
    EXPECT_LE(during - before, static_cast<long long>(loops->size()))
        << n << " worlds on " << loops->size() << " loops";
    seats.clear();
    EXPECT_TRUE(worlds.list().empty());
}

TEST(WorldLoops, ClosingAWorldFromAnywhereNeverWaitsAndNoTickFollows) {
    // close() ends the world, on the loop or not, and says at which tick;
    // a player's leave is queued just before, with no tick after it.
    struct Context {
        std::shared_ptr<detail::Room> room;
        std::shared_ptr<Probe::Shared> game;
        std::atomic<int> closedAt{0};
        std::atomic<bool> freedThere{false};
    };
    struct Case {
        const char* name;
        std::chrono::microseconds busy;
        int ticksAfter;     // a tick under way on the loop may still finish
        bool freedOnLoop;   // the last holder is the handler
        std::function<void(Context&)> setUp;  // before the world starts
        std::function<void(Context&)> close;  // after a few ticks
    };
    auto onLoop = [](Context& c, std::function<void()> f) { boost::asio::post(c.room->context(), std::move(f)); };
    const Case cases[] = {
        {"stop() in a handler on the world's loop", 0us, 0, false, nullptr,
         [&](Context& c) {
             onLoop(c, [&c] {
                 c.room->leave(42);
                 c.room->stop();
                 c.closedAt = c.game->ticks.load();
             });
         }},
        {"stop() from the game's own tick", 0us, 0, false,
         [](Context& c) {
             c.game->onTick = [&c](int n) {
                 if (n != 3) return;
                 c.room->leave(42);
                 c.room->stop();
                 c.closedAt = n;
             };
         },
         nullptr},
        {"the last holder lets go on the world's loop, without a stop", 0us, 0, true, nullptr,
         [](Context& c) {
             std::weak_ptr<detail::Room> weak = c.room;
             boost::asio::io_context& loop = c.room->context();
             boost::asio::post(loop, [&c, weak, room = std::move(c.room)]() mutable {
                 room->leave(42);
                 c.closedAt = c.game->ticks.load();
                 room.reset();
                 c.freedThere = weak.expired();
             });
         }},
        {"stop() from another thread while a tick runs", 500us, 1, false, nullptr,
         [](Context& c) {
             c.room->leave(42);
             c.room->stop();
             c.closedAt = c.game->ticks.load();
         }},
    };
    std::shared_ptr<reactor::Reactor> loops = reactor::acquire();
    WorldOptions options;
    options.tickRate = 1000;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        for (int round = 0; round < 5; round++) {
            Context c;
            Probe probe;
            probe.shared->busy = k.busy;
            c.game = probe.shared;
            c.room = std::make_shared<detail::Room>(1, std::make_unique<detail::GameOf<Probe>>(probe), options);
            std::weak_ptr<detail::Room> weak = c.room;
            if (k.setUp) k.setUp(c);
            c.room->start(loops);
            ASSERT_TRUE(waitFor([&] { return c.game->ticks >= 2; }));
            if (k.close) k.close(c);
            ASSERT_TRUE(waitFor([&] { return c.closedAt != 0; })) << "the loop is stuck";
            std::this_thread::sleep_for(20ms);  // 20 periods
            EXPECT_LE(c.game->ticks.load(), c.closedAt + k.ticksAfter) << "ticked after it was closed";
            EXPECT_TRUE(waitFor([&] { return c.game->leaves == 1; })) << "the last leave never reached the game";
            c.room.reset();
            EXPECT_TRUE(waitFor([&] { return weak.expired(); })) << "the world is never freed";
            EXPECT_EQ(c.freedThere.load(), k.freedOnLoop);
        }
    }
}

TEST(WorldLoops, TheLastSeatLeavesFromInsideTheTickOrAfterItsWorlds) {
    WorldOptions options;
    options.tickRate = 1000;
    {
        // The game ends its last player's seat in its own tick: the world
        // closes on its own loop, with no tick after that one.
        auto shared = std::make_shared<Probe::Shared>();
        std::optional<Seat<Probe>> seat;
        std::atomic<bool> armed{false};
        std::atomic<int> closedAt{0};
        shared->onTick = [&](int n) {
            if (!armed || closedAt != 0) return;
            seat.reset();
            closedAt = n;
        };
        Worlds<Probe> worlds(options, [&](WorldId) {
            Probe p;
            p.shared = shared;
            return p;
        });
        seat.emplace(worlds.join());
        armed = true;
        ASSERT_TRUE(waitFor([&] { return closedAt != 0; })) << "the tick is stuck";
        EXPECT_TRUE(worlds.list().empty());
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(shared->ticks.load(), closedAt.load());
        EXPECT_TRUE(waitFor([&] { return shared->leaves == 1; }));
    }
    {
        // Worlds gone, seats still held: the world ticks on until they leave.
        std::optional<Worlds<Counter>> worlds(std::in_place, options);
        Seat<Counter> seat = worlds->join();
        worlds.reset();
        const std::uint64_t t = seat.ticks();
        EXPECT_TRUE(waitFor([&] { return seat.ticks() > t + 2; }));
        MouseReport m;
        m.x = 5;
        seat.input({}, m);
        EXPECT_TRUE(waitFor([&] { return seat.state()->lastInput.count(seat.player()) == 1; }));
        seat.leave();
        EXPECT_FALSE(seat);
    }
}

}  // namespace

// A game written before Input, with input(PlayerId, KeyboardReport,
// MouseReport), still plays for one release: it is handed the held keys.
TEST(WorldTick, AGameWithTheOldInputSignatureGetsTheHeldKeysAsAReport) {
    struct Old {
        std::vector<std::uint8_t> keys;
        int x = 0;
        void join(PlayerId) {}
        void leave(PlayerId) {}
        void input(PlayerId, const KeyboardReport& k, const MouseReport& m) {
            keys = k.keys;
            x = m.x;
        }
        void tick() {}
    };
    detail::GameOf<Old> game{Old{}};
    Input in;
    KeyboardReport r;
    r.keys = {KEY_SPACE, KEY_A};
    in.keys.take(r);
    in.mouse.x = 33;
    game.input(1, in);
    auto seen = std::static_pointer_cast<const Old>(game.snapshot());
    EXPECT_EQ(seen->keys, (std::vector<std::uint8_t>{KEY_SPACE, KEY_A}));  // ascending
    EXPECT_EQ(seen->x, 33);
}
