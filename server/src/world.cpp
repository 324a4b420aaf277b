#include <algorithm>
#include <boost/asio/post.hpp>
#include <cmath>
#include <string>

#include "metrics.h"
#include "world_internal.h"

namespace vellitor::detail {

TickClock::time_point nextTick(TickClock::time_point due, TickClock::time_point now,
                               TickClock::duration period) {
    const auto next = due + period;
    return now >= next ? now : next;
}

namespace {

TickClock::duration periodOf(double tickRate) {
    return std::chrono::duration_cast<TickClock::duration>(std::chrono::duration<double>(1.0 / tickRate));
}

void check(const WorldOptions& o) {
    if (!(o.tickRate >= 1.0 / 86400 && std::isfinite(o.tickRate)))
        throw Error(ErrorCode::InvalidArgument, "tick rate " + std::to_string(o.tickRate) +
                                                    " is not a finite rate of at least one a day");
    if (o.playersPerWorld < 1)
        throw Error(ErrorCode::InvalidArgument,
                    "players per world " + std::to_string(o.playersPerWorld) + " is below 1");
    if (o.inputsPerTick < 1)
        throw Error(ErrorCode::InvalidArgument,
                    "inputs per tick " + std::to_string(o.inputsPerTick) + " is below 1");
}

}  // namespace

// ---------------------------------------------------------------- Room

Room::Room(WorldId id, std::unique_ptr<Game> game, const WorldOptions& options)
    : id_(id),
      game_(std::move(game)),
      inputsPerTick_(options.inputsPerTick),
      period_(periodOf(options.tickRate)),
      snapshot_(game_->snapshot()) {}

// Whoever lets go last: no handler holds the Room, so no tick is running
// or can start, and the timer can go from any thread (its handler, if it
// is still queued, finds the Room gone).
Room::~Room() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    finish();
    timer_.reset();
}

void Room::post(Event&& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (e.kind == Event::Act) {
        auto& [count, last] = pending_[e.player];
        if (count >= inputsPerTick_) {
            // The newest takes the last one's turn, and its taps: a key
            // pressed in either is pressed in the one the game sees.
            e.input.keys.addChanges(queue_[last].input.keys);
            queue_[last] = std::move(e);
            return;
        }
        count++;
        last = queue_.size();
    }
    queue_.push_back(std::move(e));
}

void Room::join(PlayerId p) { post({Event::Join, p, {}}); }
void Room::leave(PlayerId p) { post({Event::Leave, p, {}}); }
void Room::input(PlayerId p, const Input& in) { post({Event::Act, p, in}); }

std::shared_ptr<const void> Room::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshot_;
}

void Room::step() { tick(); }

bool Room::tick() {
    {
        // The queue takes the list emptied last tick, with its memory. Past
        // this point the tick is under way: stop() no longer holds it back.
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return false;
        ticking_.swap(queue_);
        pending_.clear();
    }
    for (const Event& e : ticking_) {
        switch (e.kind) {
        case Event::Join: game_->join(e.player); break;
        case Event::Leave: game_->leave(e.player); break;
        case Event::Act: game_->input(e.player, e.input); break;
        }
    }
    ticking_.clear();
    game_->tick();
    std::shared_ptr<const void> next = game_->snapshot();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        snapshot_.swap(next);
        ticks_++;
    }
    // The old snapshot goes here, outside the lock, unless a player still draws from it.
    return true;
}

void Room::start(std::shared_ptr<reactor::Reactor> reactor) {
    if (timer_) return;
    reactor_ = std::move(reactor);
    context_ = &reactor_->context(reactor_->next());
    timer_.emplace(*context_);
    // The timer is armed on its loop, which is the only thread that touches
    // it from here on.
    const TickClock::time_point due = TickClock::now() + period_;
    boost::asio::post(*context_, [weak = weak_from_this(), due] {
        if (std::shared_ptr<Room> self = weak.lock()) self->arm(due);
    });
}

boost::asio::io_context& Room::context() const {
    if (!context_) throw Error(ErrorCode::InvalidArgument, "world " + std::to_string(id_) + " is not started");
    return *context_;
}

void Room::arm(TickClock::time_point due) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
    }
    due_ = due;
    timer_->expires_at(due);
    // A weak hold: a world nobody holds any more does not wait for its next
    // tick to be freed, it goes at once and the handler finds nothing.
    timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;  // cancelled: stopped or freed
        if (std::shared_ptr<Room> self = weak.lock()) self->onTimer();
    });
}

void Room::onTimer() {
    lagUs_ = std::chrono::duration_cast<std::chrono::microseconds>(TickClock::now() - due_).count();
    if (!tick()) return;
    // The clock counts from when the tick was due, not from when it ended,
    // and drops the ticks a slow game missed.
    arm(nextTick(due_, TickClock::now(), period_));
}

void Room::finish() {
    // The last leaves reach the game, with no tick after them.
    std::vector<Event> events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events.swap(queue_);
        pending_.clear();
    }
    for (const Event& e : events)
        if (e.kind == Event::Leave) game_->leave(e.player);
}

void Room::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    // Not started, or in its destructor: nothing else calls the game.
    std::shared_ptr<Room> self = weak_from_this().lock();
    if (!context_ || !self) return;
    // The rest on the loop, after any tick under way there, and never
    // waited for: the caller may be a game on another loop, or this one.
    boost::asio::post(*context_, [self = std::move(self)] {
        self->timer_->cancel();
        self->finish();
    });
}

// ---------------------------------------------------------------- Lobby

Lobby::Lobby(const WorldOptions& options, std::function<std::unique_ptr<Game>(WorldId)> make)
    : options_(options), make_(std::move(make)) {
    check(options_);
    reactor_ = reactor::acquire();  // after the check: bad options start no loops
}

void Lobby::seat(WorldId world, std::shared_ptr<Room>* room, PlayerId* player) {
    if (world < 0) throw Error(ErrorCode::InvalidArgument, "world " + std::to_string(world) + " is below 0");
    std::lock_guard<std::mutex> lock(mutex_);
    if (world == 0) {
        for (const auto& [id, r] : open_) {
            if (r->players < options_.playersPerWorld) {
                world = id;
                break;
            }
        }
    }
    if (world == 0) {
        world = 1;
        for (const auto& entry : open_) {
            if (entry.first != world) break;
            world++;
        }
    }
    std::shared_ptr<Room>& r = open_[world];
    if (!r) {
        try {
            r = std::make_shared<Room>(world, make_(world), options_);
            r->start(reactor_);
        } catch (...) {
            open_.erase(world);
            throw;
        }
    }
    *player = ++lastPlayer_;
    r->players++;
    r->join(*player);
    *room = r;
}

void Lobby::unseat(const std::shared_ptr<Room>& room, PlayerId player) {
    room->leave(player);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--room->players > 0) return;
        auto it = open_.find(room->id());
        if (it != open_.end() && it->second == room) open_.erase(it);
    }
    room->stop();  // outside the lock, though it never waits: no I/O, no ticks under it
}

std::vector<WorldInfo> Lobby::list() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<WorldInfo> out;
    for (const auto& [id, r] : open_) out.push_back({id, r->players.load(), r->tickLag()});
    return out;
}

// ---------------------------------------------------------------- the public side

std::shared_ptr<Lobby> makeLobby(const WorldOptions& options,
                                 std::function<std::unique_ptr<Game>(WorldId)> make) {
    return std::make_shared<Lobby>(options, std::move(make));
}

void seat(Lobby& lobby, WorldId world, std::shared_ptr<Room>* room, PlayerId* player) {
    lobby.seat(world, room, player);
}

std::vector<WorldInfo> list(const Lobby& lobby) { return lobby.list(); }

void metrics(const Lobby& lobby, std::string& out) {
    const std::vector<WorldInfo> worlds = lobby.list();
    double players = 0, lag = 0;
    for (const WorldInfo& w : worlds) {
        players += w.players;
        lag = std::max(lag, std::chrono::duration<double>(w.tickLag).count());
    }
    out += status::exposition({
        {"vellitor_worlds", "gauge", "Shared worlds open.", {{{}, static_cast<double>(worlds.size())}}},
        {"vellitor_world_players", "gauge", "Players seated in shared worlds.", {{{}, players}}},
        {"vellitor_world_tick_lag_seconds",
         "gauge",
         "How late the newest tick started after its due time, in the world furthest behind.",
         {{{}, lag}}},
    });
}

SeatBase::SeatBase(std::shared_ptr<Lobby> lobby, std::shared_ptr<Room> room, PlayerId player)
    : lobby_(std::move(lobby)), room_(std::move(room)), player_(player) {}

SeatBase::SeatBase(SeatBase&& o) noexcept
    : lobby_(std::move(o.lobby_)), room_(std::move(o.room_)), player_(o.player_), oldKeys_(o.oldKeys_) {
    o.player_ = 0;
}

SeatBase& SeatBase::operator=(SeatBase&& o) noexcept {
    if (this != &o) {
        leave();
        lobby_ = std::move(o.lobby_);
        room_ = std::move(o.room_);
        player_ = o.player_;
        oldKeys_ = o.oldKeys_;
        o.player_ = 0;
    }
    return *this;
}

SeatBase::~SeatBase() { leave(); }

void SeatBase::leave() {
    if (!room_) return;
    std::shared_ptr<Room> room = std::move(room_);
    room_ = nullptr;
    lobby_->unseat(room, player_);
    lobby_.reset();
}

namespace {
Room& seated(const std::shared_ptr<Room>& room) {
    if (!room) throw Error(ErrorCode::InvalidArgument, "call on a vellitor::Seat that is in no world");
    return *room;
}
}  // namespace

WorldId SeatBase::world() const { return seated(room_).id(); }
int SeatBase::players() const { return seated(room_).players.load(); }
std::uint64_t SeatBase::ticks() const { return seated(room_).ticks(); }
void SeatBase::input(const Input& in) { seated(room_).input(player_, in); }

void SeatBase::input(const KeyboardReport& keys, const MouseReport& mouse) {
    Room& room = seated(room_);
    Input in;
    oldKeys_.take(keys);
    in.keys = oldKeys_;
    oldKeys_.clearChanges();
    in.mouse = mouse;
    room.input(player_, in);
}
std::shared_ptr<const void> SeatBase::snapshot() const { return seated(room_).snapshot(); }

}  // namespace vellitor::detail
