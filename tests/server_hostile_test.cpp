// Many players in one server: hostile clients (raw sockets that greet
// wrongly, stall, talk out of turn or stop reading) each end their own
// session with the right error while a real client in the same server keeps
// getting frames; maxPlayers turns the surplus away; stop() ends it all.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/balancer.h"
#include "harness.h"
#include "kit/fake_client.h"
#include "kit/session_pair.h"
#include "net.h"
#include "session_internal.h"
#include "throttle.h"
#include "vellitor/encode.h"
#include "vellitor/server.h"

using namespace vellitor::protocol;  // PKT_*, KEEP_ALIVE, the record lengths, ...

using namespace vtest;
namespace vs = vellitor;
using Clock = std::chrono::steady_clock;

namespace {

// A client played by the test, byte by byte; from another loopback address
// (127.0.0.2, ...) when asked.
class RawClient {
public:
    explicit RawClient(std::uint16_t port, const char* from = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, from, &addr.sin_addr);
        // Bound first, so that the server's name for it is known before it connects.
        socklen_t len = sizeof(addr);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("socket");
        peer_ = std::string(from) + ":" + std::to_string(ntohs(addr.sin_port));
        port_ = port;
    }
    ~RawClient() { close(); }

    // Shrinks the receive buffer: a client that stops reading then stalls
    // the sender after a few hundred kilobytes rather than megabytes.
    void smallReceiveBuffer() {
        int size = 4096;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }

    bool connect() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port_);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }

    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // Everything that arrives until the server has been quiet for `quiet`.
    std::string drain(Duration quiet = 200ms) {
        std::string out;
        char buf[4096];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out;
            ssize_t r = ::recv(fd_, buf, sizeof(buf), 0);
            if (r <= 0) return out;
            out.append(buf, static_cast<std::size_t>(r));
        }
    }

    // True when the server closes the connection within the time-out.
    bool closedByServer(Duration timeout = kWait) {
        auto deadline = Clock::now() + timeout;
        char buf[4096];
        while (Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t r = ::recv(fd_, buf, sizeof(buf), 0);
            if (r <= 0) return true;
        }
        return false;
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    const std::string& peer() const { return peer_; }
    bool open() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::string peer_;
};

const std::string kGreeting = vellitor::protocol::GREETING;

std::string text(const vs::protocol::Bytes& b) { return std::string(b.begin(), b.end()); }
const std::string kKeepAlive = text(vs::protocol::keepAlive());

// The replies a well-behaved client sends to what the server sent (after
// the answer and window size): KEEP_ALIVE for each refresh, no key held, the
// pointer at 0,0. A request cut off at the end gets none.
std::string repliesTo(const std::string& fromServer) {
    kit::ClientStream stream({}, true);
    kit::Answers answers;
    answers.mouse(0, 0, 0);
    vs::protocol::Bytes out;
    stream.feed(reinterpret_cast<const std::uint8_t*>(fromServer.data()), fromServer.size(),
                [&](std::uint8_t type, std::size_t, const std::uint8_t*) { answers.answer(type, &out); });
    return text(out);
}

// The errors a server reported, by peer.
class Errors {
public:
    void add(const std::string& peer, const vs::Error& e) {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back({peer, e});
    }

    // The error for peer among those reported after the first `since`: a
    // later client may get the port of an earlier one.
    std::optional<vs::Error> waitFor(const std::string& peer, Duration timeout = kWait,
                                     std::size_t since = 0) {
        std::optional<vs::Error> found;
        waitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(mutex_);
                for (std::size_t i = since; i < seen_.size(); i++)
                    if (seen_[i].first == peer) found = seen_[i].second;
                return found.has_value();
            },
            timeout);
        return found;
    }

    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_.size();
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, vs::Error>> seen_;
};

// A server running its game in a thread of the test: the games on an event
// loop a core (0), or every game on one loop (1), where a hostile client's
// game shares the loop with the good player's.
class ServerServing : public ::testing::TestWithParam<int> {
protected:
    void serve(vs::ServerOptions o, std::function<void(vs::Session&)> game) {
        loops.emplace(GetParam());
        server = std::make_unique<vs::Server>(o);
        server->onError([this](const std::string& peer, const vs::Error& e) { errors.add(peer, e); });
        runner = std::thread([this, game] { server->run(game); });
    }

    void TearDown() override {
        if (server) server->stop();
        if (runner.joinable()) runner.join();
    }

    std::vector<std::string> address() const { return {"127.0.0.1", std::to_string(server->port())}; }

    std::optional<ScopedLoops> loops;
    Errors errors;
    std::unique_ptr<vs::Server> server;
    std::thread runner;
};

// Frames keep coming to the good player: n more than now.
::testing::AssertionResult keepsPlaying(const Client& c, int n = 5) {
    int from = c.frameFiles();
    if (waitUntil([&] { return c.frameFiles() >= from + n; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "frames stopped at " << c.frameFiles() << " (from " << from << ")";
}

TEST_P(ServerServing, HostileClientsEndTheirOwnSessionAlone) {
    // Shared with the games, which may outlive this body until the fixture
    // stops the server: a late joiner still reads it.
    struct Flooded {
        std::mutex mutex;
        std::set<std::string> peers;  // peers that get an endless stream of sound
    };
    auto flooded = std::make_shared<Flooded>();
    vs::ServerOptions o;
    o.width = 32;
    o.height = 24;
    o.tuning.handshakeTimeout = 300ms;
    o.tuning.sendTimeout = 300ms;
    o.tuning.replyTimeout = std::chrono::milliseconds(kWait);  // longer: a Timeout below is never this one
    serve(o, [flooded](vs::Session& player) {
        bool flood;
        {
            std::lock_guard<std::mutex> lock(flooded->mutex);
            flood = flooded->peers.count(player.peer()) > 0;
        }
        std::vector<std::uint8_t> noise(256 * 1024, 0x80);
        while (flood) player.audio(noise);
        player.setFrameRate(60);
        for (std::uint8_t i = 0;; i++) {
            player.fillScreen({i, 100, 200});
            player.fillRect(2, 2, 8, 8, {255, 255, 0});
            player.present();
        }
    });
    Client good(address());
    ASSERT_TRUE(keepsPlaying(good));

    struct Case {
        const char* name;
        std::function<void(RawClient&)> act;
        vs::ErrorCode code;
        const char* message;  // a part of the error's text
        bool flood = false;
    };
    const Case cases[] = {
        {"wrong greeting", [](RawClient& c) { c.send("VC2"); }, vs::ErrorCode::Handshake, "greeting"},
        {"not a client at all", [](RawClient& c) { c.send("GET / HTTP/1.1\r\n\r\n"); },
         vs::ErrorCode::Handshake, "47 45 54"},
        {"stall in the greeting", [](RawClient& c) { c.send("VC"); }, vs::ErrorCode::Timeout, "greeting"},
        {"gone during the greeting",
         [](RawClient& c) {
             c.send("V");
             c.close();
         },
         vs::ErrorCode::Closed, "closed"},
        {"garbage reply to a refresh",
         [](RawClient& c) {
             c.send(kGreeting);
             c.drain();  // hello, the first frame and its refresh
             c.send("\x02");
         },
         vs::ErrorCode::Protocol, "KEEP_ALIVE"},
        {"bytes nobody asked for, with the greeting",
         [](RawClient& c) { c.send(kGreeting + kKeepAlive + kKeepAlive); }, vs::ErrorCode::Protocol,
         "nobody asked for"},
        {"bytes nobody asked for, between frames",
         [](RawClient& c) {
             c.send(kGreeting);
             // Every reply due (the frames sent before the window filled,
             // and their input requests), and one KEEP_ALIVE more.
             c.send(repliesTo(c.drain()) + kKeepAlive);
         },
         vs::ErrorCode::Protocol, "nobody asked for"},
        {"stops reading",
         [](RawClient& c) {
             c.send(kGreeting);  // and never reads again
         },
         vs::ErrorCode::Timeout, "read nothing", true},
        // Not an error: the session ends (Left) and is counted, not reported.
        {"leaves mid-game, with requests unread",
         [](RawClient& c) {
             c.send(kGreeting);
             c.drain();
             c.close();
         },
         vs::ErrorCode::Left, ""},
        {"leaves mid-game, every request answered",
         [](RawClient& c) {
             c.send(kGreeting);
             c.send(repliesTo(c.drain()));
             c.close();
         },
         vs::ErrorCode::Left, ""},
    };
    std::size_t reported = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = errors.count();
        const std::uint64_t leftBefore = server->stats().left;
        RawClient raw(server->port());
        if (c.flood) {
            raw.smallReceiveBuffer();
            std::lock_guard<std::mutex> lock(flooded->mutex);
            flooded->peers.insert(raw.peer());
        }
        ASSERT_TRUE(raw.connect());
        c.act(raw);
        if (c.code == vs::ErrorCode::Left) {
            EXPECT_TRUE(waitUntil([&] { return server->stats().left == leftBefore + 1; }))
                << server->stats().left << " left, from " << leftBefore;
            EXPECT_FALSE(errors.waitFor(raw.peer(), 300ms, before)) << "reported as an error";
            EXPECT_EQ(server->stats().errors[int(vs::ErrorCode::Left)], server->stats().left);
            EXPECT_TRUE(keepsPlaying(good));
            continue;
        }
        reported++;
        auto e = errors.waitFor(raw.peer(), kWait, before);
        ASSERT_TRUE(e) << "no error for " << raw.peer();
        EXPECT_EQ(e->code(), c.code) << e->what();
        EXPECT_NE(std::string(e->what()).find(raw.peer()), std::string::npos) << e->what();
        EXPECT_NE(std::string(e->what()).find(c.message), std::string::npos) << e->what();
        if (raw.open()) {
            EXPECT_TRUE(raw.closedByServer()) << "the session's socket stayed open";
        }
        EXPECT_TRUE(keepsPlaying(good));
    }
    EXPECT_EQ(errors.count(), reported) << "an error for the good player";
}

TEST_P(ServerServing, PlayersBeyondMaxPlayersAreTurnedAway) {
    vs::ServerOptions o;
    o.width = 32;
    o.height = 24;
    o.maxPlayers = 1;
    serve(o, [](vs::Session& player) {
        player.setFrameRate(60);
        for (;;) {
            player.fillScreen({1, 2, 3});
            player.present();
        }
    });
    Client good(address());
    ASSERT_TRUE(keepsPlaying(good));
    RawClient extra(server->port());
    ASSERT_TRUE(extra.connect());
    extra.send(kGreeting);
    EXPECT_TRUE(extra.closedByServer());
    // Routine: counted, not reported as an error.
    EXPECT_TRUE(waitUntil([&] { return server->stats().turnedAway == 1; })) << server->stats().turnedAway;
    EXPECT_FALSE(errors.waitFor(extra.peer(), 300ms));
    EXPECT_EQ(server->stats().players, 1);
    EXPECT_TRUE(keepsPlaying(good));
}

TEST_P(ServerServing, StopEndsRunWithSessionsInProgress) {
    vs::ServerOptions o;
    o.width = 32;
    o.height = 24;
    o.tuning.handshakeTimeout = o.tuning.replyTimeout = o.tuning.sendTimeout = o.tuning.firstReplyTimeout =
        60s;  // none may end anything here
    std::atomic<int> ended{0}, stoppedSeen{0};
    serve(o, [&](vs::Session& player) {
        try {
            player.present();
            player.setFrameRate(1.0 / 60);  // then asleep in a slot of a minute
            for (;;) player.present();
        } catch (const vs::Error& e) {
            ended++;
            if (e.code() == vs::ErrorCode::Stopped && !e.failure()) stoppedSeen++;
            throw;
        }
    });
    Client sleeper(address());
    ASSERT_TRUE(sleeper.waitForFrame(1));
    RawClient greeting(server->port()), reply(server->port());
    ASSERT_TRUE(greeting.connect() && reply.connect());
    greeting.send("VC");    // stalls in the handshake
    reply.send(kGreeting);  // never answers the refresh
    reply.drain();

    auto t0 = Clock::now();
    server->stop();
    runner.join();
    auto took = Clock::now() - t0;
    EXPECT_LT(took, 5s) << "run() took "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms to return";
    EXPECT_EQ(ended, 2);
    // The server's own doing, not the players': counted, no error reported,
    // and what the games met said so.
    EXPECT_EQ(errors.count(), 0u);
    EXPECT_EQ(server->stats().stopped, 2u);
    EXPECT_EQ(server->stats().failed, 0u);
    EXPECT_EQ(stoppedSeen, 2);
    EXPECT_TRUE(greeting.closedByServer(1s));
    EXPECT_TRUE(sleeper.waitExit()) << "the client's connection stayed open";
    EXPECT_THROW(server->accept(1s), vs::Error);
    EXPECT_FALSE(RawClient(server->port()).connect()) << "still listening";
}

// A game that plays until its player goes.
void frames60(vs::Session& player) {
    player.setFrameRate(60);
    for (std::uint8_t i = 0;; i++) {
        player.fillScreen({i, 2, 3});
        player.present();
    }
}

// Lines the library's log has taken so far (written or dropped).
std::uint64_t logLinesNow() {
    vs::flushLog(std::chrono::milliseconds(kWait));
    const auto s = vs::logStats();
    return s.written + s.dropped;
}

TEST_P(ServerServing, OneAddressTakesNoMorePlacesThanItsBound) {
    vs::ServerOptions o;
    o.width = 32;
    o.height = 24;
    o.maxPlayersPerAddress = 3;
    o.healthPort = 0;
    o.tuning.firstReplyTimeout = o.tuning.replyTimeout = o.tuning.sendTimeout = 60s;  // the idle ones keep their places
    serve(o, frames60);
    const std::uint64_t linesBefore = logLinesNow();

    // Greet and never read: each holds a place until a time-out.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 3; i++) {
        idle.push_back(std::make_unique<RawClient>(server->port(), "127.0.0.2"));
        ASSERT_TRUE(idle.back()->connect());
        idle.back()->send(kGreeting);
    }
    ASSERT_TRUE(waitUntil([&] { return server->stats().players == 3; })) << server->stats().players;
    constexpr int kBeyond = 20;
    const auto floodStart = Clock::now();
    for (int i = 0; i < kBeyond; i++) {
        SCOPED_TRACE(i);
        RawClient extra(server->port(), "127.0.0.2");
        ASSERT_TRUE(extra.connect());
        extra.send(kGreeting);
        EXPECT_TRUE(extra.closedByServer()) << "let in beyond the bound";
    }
    EXPECT_TRUE(waitUntil([&] { return server->stats().addressFull == kBeyond; }))
        << server->stats().addressFull;

    // Someone else still gets in, and plays while they hold their places.
    Client good(address());
    ASSERT_TRUE(keepsPlaying(good));
    auto s = server->stats();
    EXPECT_EQ(s.players, 4);
    EXPECT_EQ(s.turnedAway, 0u) << "counted apart from a full server";
    EXPECT_EQ(errors.count(), 0u) << "turned away clients are counted, not reported";
    const auto [status, metrics] = kit::httpGet(server->healthPort(), "/metrics");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(kit::metricValue(metrics, "vellitor_handshakes_failed_total{reason=\"address_full\"}"), kBeyond)
        << metrics;
    EXPECT_EQ(kit::metricValue(metrics, "vellitor_handshakes_failed_total{reason=\"turned_away\"}"), 0);
    EXPECT_EQ(kit::metricValue(metrics, "vellitor_max_players_per_address"), 3);

    // Logged as counts: the first at once, then at most a line a second.
    const std::uint64_t lines = logLinesNow() - linesBefore;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - floodStart).count();
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, static_cast<std::uint64_t>(2 + seconds)) << "a line for each client turned away";

    // A place given back is the address's again.
    idle[0]->close();
    ASSERT_TRUE(waitUntil([&] { return server->stats().players == 3; }));
    RawClient again(server->port(), "127.0.0.2");
    ASSERT_TRUE(again.connect());
    again.send(kGreeting);
    EXPECT_TRUE(waitUntil([&] { return server->stats().players == 4; }));
    EXPECT_EQ(server->stats().addressFull, static_cast<std::uint64_t>(kBeyond));
    EXPECT_TRUE(keepsPlaying(good));
}

TEST_P(ServerServing, APlayerWhoNeverAnswersGivesItsPlaceBack) {
    vs::ServerOptions o;
    o.width = 32;
    o.height = 24;
    o.maxPlayers = 2;
    o.healthPort = 0;
    // Short, and still ten times what the slow client below takes on a
    // loaded machine; the other time-outs far longer, so that only this
    // one can end a session here.
    o.tuning.firstReplyTimeout = 1s;
    o.tuning.replyTimeout = o.tuning.sendTimeout = 60s;
    // What each game met as it ended; shared, since the games end after
    // the test's body, as the fixture stops the server.
    struct Seen {
        std::mutex mutex;
        std::map<std::string, vs::Error> byPeer;
    };
    auto seen = std::make_shared<Seen>();
    serve(o, [seen](vs::Session& player) {
        try {
            frames60(player);
        } catch (const vs::Error& e) {
            std::lock_guard<std::mutex> lock(seen->mutex);
            seen->byPeer.emplace(player.peer(), e);
            throw;
        }
    });
    auto endedWith = [&](const std::string& peer) -> std::optional<vs::Error> {
        std::lock_guard<std::mutex> lock(seen->mutex);
        auto it = seen->byPeer.find(peer);
        return it == seen->byPeer.end() ? std::nullopt : std::optional<vs::Error>(it->second);
    };

    RawClient silent(server->port(), "127.0.0.2"), slow(server->port(), "127.0.0.3");
    ASSERT_TRUE(silent.connect() && slow.connect());
    silent.send(kGreeting);  // and never reads
    slow.send(kGreeting);
    std::this_thread::sleep_for(100ms);  // then reads, and answers what came
    ASSERT_TRUE(slow.send(repliesTo(slow.drain(50ms))));
    ASSERT_TRUE(waitUntil([&] { return server->stats().joined == 2; }));

    ASSERT_TRUE(waitUntil([&] { return server->stats().firstReplyTimeouts == 1; }))
        << "the silent one kept its place";
    EXPECT_TRUE(silent.closedByServer());
    auto e = endedWith(silent.peer());
    ASSERT_TRUE(e) << "its game went on";
    EXPECT_EQ(e->code(), vs::ErrorCode::Timeout) << e->what();
    EXPECT_NE(std::string(e->what()).find("first frame"), std::string::npos) << e->what();
    EXPECT_FALSE(errors.waitFor(silent.peer(), 300ms)) << "counted and logged as a count, not reported";

    // Its place is free: a newcomer gets it, while the slow one plays on.
    EXPECT_TRUE(waitUntil([&] { return server->stats().players == 1; }));
    RawClient next(server->port(), "127.0.0.4");
    ASSERT_TRUE(next.connect());
    next.send(kGreeting);
    EXPECT_TRUE(waitUntil([&] { return server->stats().joined == 3; }));
    EXPECT_EQ(server->stats().turnedAway, 0u);
    EXPECT_FALSE(slow.closedByServer(300ms)) << "the slow player lost its place";
    EXPECT_FALSE(endedWith(slow.peer())) << endedWith(slow.peer())->what();

    auto s = server->stats();
    EXPECT_EQ(s.firstReplyTimeouts, 1u);
    EXPECT_EQ(s.errors[int(vs::ErrorCode::Timeout)], 1u);
    const auto [status, metrics] = kit::httpGet(server->healthPort(), "/metrics");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(kit::metricValue(metrics, "vellitor_first_reply_timeouts_total"), 1) << metrics;
}

TEST_P(ServerServing, BehindABalancerThePlayersItNamesAreCounted) {
    vs::ServerOptions o;
    o.width = 32;
    o.height = 24;
    o.proxyFrom = {"127.0.0.1"};
    o.maxPlayersPerAddress = 2;
    o.tuning.firstReplyTimeout = o.tuning.replyTimeout = o.tuning.sendTimeout = 60s;
    serve(o, frames60);
    // Every connection comes from the balancer's address; its header names
    // the player.
    std::vector<std::unique_ptr<RawClient>> open;
    auto through = [&](const std::string& player, int port) {
        const bool v6 = player.find(':') != std::string::npos;
        open.push_back(std::make_unique<RawClient>(server->port()));
        EXPECT_TRUE(open.back()->connect());
        open.back()->send(std::string("PROXY ") + (v6 ? "TCP6 " : "TCP4 ") + player +
                          (v6 ? " ::1 " : " 127.0.0.1 ") + std::to_string(port) + " 7000\r\n" + kGreeting);
        return open.back().get();
    };
    through("192.0.2.7", 40001);
    through("192.0.2.8", 40002);
    through("192.0.2.7", 40003);
    through("192.0.2.8", 40004);
    ASSERT_TRUE(waitUntil([&] { return server->stats().players == 4; }))
        << "the balancer's address was counted: " << server->stats().players;

    struct Case {
        const char* name;
        const char* player;
        bool in;
    };
    const Case cases[] = {
        {"a third from one player's address", "192.0.2.7", false},
        {"the same address, IPv4-mapped IPv6", "::ffff:192.0.2.8", false},
        {"an address of its own", "2001:db8::7", true},
    };
    int port = 41000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = server->stats();
        RawClient* raw = through(c.player, port++);
        if (c.in) {
            EXPECT_TRUE(waitUntil([&] { return server->stats().joined == before.joined + 1; }));
            EXPECT_FALSE(raw->closedByServer(300ms));
        } else {
            EXPECT_TRUE(raw->closedByServer());
            EXPECT_TRUE(waitUntil([&] { return server->stats().addressFull == before.addressFull + 1; }));
        }
    }
    EXPECT_EQ(server->stats().players, 5);
    EXPECT_EQ(server->stats().badGreetings, 0u);
}

// proxyOnly: nobody reaches the server around its balancer. A connection
// from any other address is closed before it can greet, even one that
// greets or sends a PROXY header of its own, and is counted, not reported.
TEST_P(ServerServing, WithProxyOnlyOnlyTheBalancerGetsIn) {
    vs::ServerOptions bad;
    bad.proxyOnly = true;
    try {
        vs::Server none(bad);
        ADD_FAILURE() << "proxyOnly without proxyFrom was taken";
    } catch (const vs::Error& e) {
        EXPECT_EQ(e.code(), vs::ErrorCode::InvalidArgument) << e.what();
    }

    vs::ServerOptions o;
    o.width = 32;
    o.height = 24;
    o.proxyFrom = {"127.0.0.2"};
    o.proxyOnly = true;
    o.healthPort = 0;
    o.tuning.firstReplyTimeout = o.tuning.replyTimeout = o.tuning.sendTimeout = 60s;
    serve(o, frames60);
    const std::uint64_t linesBefore = logLinesNow();

    const std::string proxied = "PROXY TCP4 192.0.2.9 127.0.0.1 40000 7000\r\n" + std::string(kGreeting);
    const std::string bypass[] = {kGreeting, proxied, ""};
    for (const std::string& first : bypass) {
        SCOPED_TRACE(first.size());
        RawClient around(server->port(), "127.0.0.3");
        ASSERT_TRUE(around.connect());
        if (!first.empty()) around.send(first);
        EXPECT_TRUE(around.closedByServer()) << "played around the balancer";
    }
    ASSERT_TRUE(waitUntil([&] { return server->stats().notFromBalancer == 3; }))
        << server->stats().notFromBalancer;

    RawClient balancer(server->port(), "127.0.0.2");
    ASSERT_TRUE(balancer.connect());
    balancer.send(proxied);
    ASSERT_TRUE(waitUntil([&] { return server->stats().players == 1; })) << "the balancer's player is in";

    const auto s = server->stats();
    EXPECT_EQ(s.badGreetings, 0u);
    EXPECT_EQ(errors.count(), 0u) << "refused connections are counted, not reported";
    const auto [status, metrics] = kit::httpGet(server->healthPort(), "/metrics");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(kit::metricValue(metrics, "vellitor_handshakes_failed_total{reason=\"not_from_balancer\"}"), 3)
        << metrics;
    const std::uint64_t lines = logLinesNow() - linesBefore;
    EXPECT_GE(lines, 1u) << "the refusals were not logged";
    EXPECT_LE(lines, 3u) << "a line for each refusal rather than a count";
}

INSTANTIATE_TEST_SUITE_P(Loops, ServerServing, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("OneACore") : std::string("OneForAll");
                         });

// One session over a socket pair, the test playing the client: replies at
// exactly the moment it chooses.
class ServerPairedSession : public ::testing::Test {
protected:
    void SetUp() override {
        vs::SessionSettings settings;
        settings.replyTimeout = 1s;  // for a loaded machine: the replies below come at once
        // One request at a time, as the cases below reply: present() waits
        // for its KEEP_ALIVE and asks for no input.
        settings.maxFramesAhead = 1;
        // The greeting is written before the handshake; no thread: each case
        // plays the client itself.
        session.emplace(kit::pairSession(pair, settings));
        session->setFrameInput(false, false);
        ASSERT_EQ(read().size(), 7u) << "the answer and the window size";
    }
    void TearDown() override {
        session.reset();
        pair.finish();
    }

    bool write(const std::string& b) {
        return ::send(pair.fd, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
    }
    std::string read(Duration wait = 100ms) {
        std::string out;
        char buf[256];
        pollfd p{pair.fd, POLLIN, 0};
        while (poll(&p, 1, static_cast<int>(wait.count())) > 0) {
            ssize_t r = ::recv(pair.fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (r <= 0) break;
            out.append(buf, static_cast<std::size_t>(r));
        }
        return out;
    }

    // The one-byte request, as soon as it arrives.
    void readRequest() {
        pollfd p{pair.fd, POLLIN, 0};
        char b;
        if (poll(&p, 1, static_cast<int>(kWait.count())) <= 0 || ::recv(pair.fd, &b, 1, 0) != 1)
            ADD_FAILURE() << "no request";
    }

    kit::PairClient pair;
    std::optional<vs::Session> session;
};

vs::ErrorCode codeOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const vs::Error& e) {
        return e.code();
    }
    ADD_FAILURE() << "no error";
    return vs::ErrorCode::InvalidArgument;
}

TEST_F(ServerPairedSession, RepliesThatAreNotTheOneDue) {
    enum Ask { Present, Keyboard, Mouse };
    struct Case {
        const char* name;
        Ask ask;
        std::string reply;
        bool hangUp;
        vs::ErrorCode code;
    };
    const Case cases[] = {
        {"a keyboard report for a refresh", Present, text(keyboardReport({})), false,
         vs::ErrorCode::Protocol},
        {"nothing for a refresh", Present, "", false, vs::ErrorCode::Timeout},
        {"KEEP_ALIVE for a keyboard request", Keyboard, kKeepAlive, false, vs::ErrorCode::Protocol},
        {"a key code outside the key-code space", Keyboard, "\x03\x01\xff", false, vs::ErrorCode::Protocol},
        {"one key twice", Keyboard, "\x03\x02\x61\x61", false, vs::ErrorCode::Protocol},
        {"more than 253 keys", Keyboard, std::string("\x03\xfe", 2), false, vs::ErrorCode::Protocol},
        {"a report cut short", Keyboard, "\x03\x05\x61", false, vs::ErrorCode::Timeout},
        {"a report cut by the end of the stream", Mouse, "\x01\x02", true, vs::ErrorCode::Left},
        {"a byte more than the report", Mouse, text(mouseReport(1, 2, 0)) + "\x07", false,
         vs::ErrorCode::Protocol},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();  // a fresh pair for each case
        ASSERT_NO_FATAL_FAILURE(SetUp());
        std::thread client([&] {
            readRequest();
            write(c.reply);
            if (c.hangUp) shutdown(pair.fd, SHUT_WR);
        });
        vs::ErrorCode code = codeOf([&] {
            if (c.ask == Present) session->present();
            if (c.ask == Keyboard) session->keyboard();
            if (c.ask == Mouse) session->mouse();
        });
        client.join();
        EXPECT_EQ(code, c.code);
        // The stream is out of step: every later call fails the same way,
        // and sends nothing.
        EXPECT_EQ(codeOf([&] { session->present(); }), c.code);
        EXPECT_EQ(read(20ms), "");
    }
}

TEST_F(ServerPairedSession, UnsolicitedBytesAreSeenAtTheNextRead) {
    // Between requests: found before the next request goes out.
    session->fillScreen({1, 2, 3});
    ASSERT_TRUE(write(kKeepAlive));
    EXPECT_EQ(codeOf([&] { session->keyboard(); }), vs::ErrorCode::Protocol);
    EXPECT_EQ(read(20ms), "") << "the request left all the same";
}

TEST_F(ServerPairedSession, UnsolicitedBytesEndTheSlotsSleep) {
    session->setFrameRate(1);
    std::thread client([&] {
        readRequest();
        write(kKeepAlive);  // the one due
        std::this_thread::sleep_for(50ms);
        write(kKeepAlive);  // during the slot
    });
    EXPECT_EQ(codeOf([&] { session->present(); }), vs::ErrorCode::Protocol);
    client.join();
}

TEST(ServerAccept, TimesOutWithoutAClient) {
    vs::Server server;
    auto t0 = Clock::now();
    try {
        server.accept(100ms);
        ADD_FAILURE() << "accepted";
    } catch (const vs::Error& e) {
        EXPECT_EQ(e.code(), vs::ErrorCode::Timeout) << e.what();
    }
    EXPECT_GE(Clock::now() - t0, 100ms);
}

TEST(ServerListen, BusyPortIsAListenError) {
    vs::Server first;
    vs::ServerOptions o;
    o.port = first.port();
    try {
        vs::Server second(o);
        ADD_FAILURE() << "listened twice on port " << o.port;
    } catch (const vs::Error& e) {
        EXPECT_EQ(e.code(), vs::ErrorCode::Listen) << e.what();
    }
}

// Players are counted by address, whatever the port, and an IPv4 player
// reaching an IPv6 socket (or named so in a PROXY header) as IPv4.
TEST(ServerAddresses, APeerIsCountedByItsAddress) {
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.2:5000", "127.0.0.2"},          {"127.0.0.2:5001", "127.0.0.2"},
        {"[::ffff:127.0.0.2]:6000", "127.0.0.2"}, {"[2001:DB8:0::1]:80", "2001:db8::1"},
        {"[2001:db8::1]:81", "2001:db8::1"},      {"[::1]:7000", "::1"},
        {"[::127.0.0.2]:1", "::127.0.0.2"},  // IPv4-compatible, not mapped: an IPv6 address
    };
    for (const auto& [peer, host] : cases) EXPECT_EQ(vellitor::net::hostOf(peer), host) << peer;
}

// The new bounds are checked as the other options are: 0 turns one off,
// a negative one is refused.
TEST(ServerAddresses, NegativeBoundsAreRefused) {
    struct Case {
        const char* name;
        int perAddress;
        std::chrono::milliseconds firstReply;
        bool taken;
    };
    const Case cases[] = {
        {"no bound and no first-reply deadline", 0, 0ms, true},
        {"a negative bound", -1, 3000ms, false},
        {"a negative first-reply deadline", 16, -1ms, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vs::ServerOptions o;
        o.maxPlayersPerAddress = c.perAddress;
        o.tuning.firstReplyTimeout = c.firstReply;
        try {
            vs::Server server(o);
            EXPECT_TRUE(c.taken) << "accepted";
        } catch (const vs::Error& e) {
            EXPECT_FALSE(c.taken) << e.what();
            EXPECT_EQ(e.code(), vs::ErrorCode::InvalidArgument) << e.what();
        }
    }
}

// The log of a flood: one line as it starts, then one a second per cause
// with how many came in that second, however many come; nothing while
// quiet. A clock of the test's, stepped by hand.
TEST(LogThrottle, AFloodIsALineASecondPerCause) {
    using TClock = vs::LogThrottle::Clock;
    TClock::time_point now = TClock::time_point() + std::chrono::hours(1);
    struct Line {
        std::string cause;
        std::uint64_t count;
        std::string detail;
        TClock::time_point at;
    };
    std::vector<Line> lines;
    vs::LogThrottle throttle(
        [&](const std::string& cause, std::uint64_t n, const std::string& detail) {
            lines.push_back({cause, n, detail, now});
        },
        [&] { return now; });
    EXPECT_EQ(throttle.due(), TClock::time_point::max());

    // 3.5 s of two floods, a thousand a second of one and a hundred of the
    // other, with the server's loop looking in every 10 ms.
    const auto start = now;
    std::map<std::string, std::uint64_t> noted;
    for (int ms = 0; ms < 3500; ms++) {
        throttle.note("full", "192.0.2." + std::to_string(ms % 250));
        noted["full"]++;
        if (ms % 10 == 0) {
            throttle.note("first", "peer " + std::to_string(ms));
            noted["first"]++;
            throttle.flush();
        }
        now += std::chrono::milliseconds(1);
        if (ms == 998) {
            ASSERT_EQ(lines.size(), 2u) << "the first of each is written as it comes, alone";
            EXPECT_EQ(lines[0].count, 1u);
            EXPECT_EQ(lines[0].detail, "192.0.2.0");
        }
    }
    EXPECT_EQ(throttle.due(), start + 4s) << "the open second's count";
    // And then quiet: what was counted is written once its second is over.
    for (int i = 0; i < 30; i++) {
        now += 100ms;
        throttle.flush();
    }
    EXPECT_EQ(throttle.due(), TClock::time_point::max());

    const std::pair<const char*, const char*> causes[] = {{"full", "192.0.2.249"}, {"first", "peer 3490"}};
    for (const auto& [cause, lastDetail] : causes) {
        SCOPED_TRACE(cause);
        std::uint64_t total = 0;
        const Line* last = nullptr;
        int n = 0;
        for (const Line& l : lines) {
            if (l.cause != cause) continue;
            n++;
            total += l.count;
            if (last) {
                EXPECT_GE(l.at - last->at, 1s) << "two lines within a second";
            }
            last = &l;
        }
        EXPECT_EQ(total, noted[cause]) << "events lost or counted twice";
        EXPECT_LE(n, 5) << "3.5 s of flood";
        EXPECT_GE(n, 4);
        ASSERT_TRUE(last);
        EXPECT_EQ(last->detail, lastDetail) << "a line names the last event it counts";
    }

    // Quiet for a while: the next one is written at once again; what is
    // counted when the server stops is written then.
    const std::size_t before = lines.size();
    now += 10s;
    throttle.note("full", "198.51.100.1");
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back().count, 1u);
    EXPECT_EQ(lines.back().detail, "198.51.100.1");
    throttle.note("full", "198.51.100.2");
    throttle.note("full", "198.51.100.3");
    throttle.flush();
    EXPECT_EQ(lines.size(), before + 1) << "within the second";
    throttle.flushAll();
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines.back().count, 2u);
    EXPECT_EQ(lines.back().detail, "198.51.100.3");
}

}  // namespace
