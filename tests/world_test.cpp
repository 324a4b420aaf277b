// Shared worlds without sockets: where players are placed, what reaches a
// world's tick and in which order, its clock, and its snapshots under
// players that read while it ticks.
#include "vellitor/world.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>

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
    void input(PlayerId p, const KeyboardReport&, const MouseReport& m) {
        log.push_back("input " + std::to_string(p) + " " + std::to_string(m.x));
    }
    void tick() {
        ticks++;
        log.push_back("tick");
    }
};

MouseReport at(int x) {
    MouseReport m;
    m.x = static_cast<std::uint16_t>(x);
    return m;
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

// A world stepped by hand, without its thread.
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
    // Posts: "jN" join, "lN" leave, "N:x" input of player N with mouse x;
    // "|" runs a tick.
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
                w.room.input(static_cast<PlayerId>(std::stoul(p)), {},
                             at(std::stoi(p.substr(p.find(':') + 1))));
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

TEST(WorldThreads, TicksOnItsOwnClockWhileFastAndStalledPlayersRead) {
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

TEST(WorldThreads, TheLastLeaveClosesTheWorldAndItsThread) {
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

}  // namespace
