// Attacks on the way in, each while good clients play: crowds of idle
// connections and slow greetings above the player cap, a flood of
// connect-and-close, and a stderr that nobody reads. Real clients still get
// in, and the server's threads and memory return to where they were.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "harness.h"
#include "kit/net.h"
#include "kit/proc.h"
#include "vellitor/server.h"

using namespace vtest;
namespace vs = vellitor;
using Clock = std::chrono::steady_clock;

namespace {

// Keeps `size` connections open, each idle or sending the first byte of the
// greeting and no more, and opens a new one for each the server closes.
class Crowd {
public:
    Crowd(std::uint16_t port, int size) : port_(port), size_(size) {
        thread_ = std::thread([this] { run(); });
    }
    ~Crowd() {
        stop_ = true;
        thread_.join();
    }
    bool waitFull(Duration timeout = kWait) {
        return waitUntil([&] { return opened_ >= size_; }, timeout);
    }
    int opened() const { return opened_; }

private:
    void run() {
        std::vector<pollfd> fds;
        while (!stop_) {
            while (static_cast<int>(fds.size()) < size_ && !stop_) {
                int fd = kit::connectLoopback(port_);
                if (fd < 0) break;
                if (opened_++ % 2 == 1) [[maybe_unused]]
                    ssize_t r = ::send(fd, "V", 1, MSG_NOSIGNAL);
                fds.push_back({fd, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 20) <= 0) continue;
            for (std::size_t i = fds.size(); i-- > 0;) {
                if (fds[i].revents == 0) continue;
                ::close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        for (pollfd& p : fds) ::close(p.fd);
    }

    std::uint16_t port_;
    int size_;
    std::atomic<int> opened_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

int threadsNow() { return static_cast<int>(kit::statusField(0, "Threads")); }

class ServerUnderAttack : public ::testing::Test {
protected:
    void serve(vs::ServerOptions o, bool ownHandler = true) {
        o.width = 32;
        o.height = 24;
        server = std::make_unique<vs::Server>(o);
        if (ownHandler) server->onError([this](const std::string&, const vs::Error&) { errors++; });
        runner = std::thread([this] {
            server->run([](vs::Session& player) {
                player.setFrameRate(30);
                for (std::uint8_t i = 0;; i++) {
                    player.fillScreen({i, 80, 160});
                    player.present();
                }
            });
        });
    }

    void TearDown() override {
        if (server) server->stop();
        if (runner.joinable()) runner.join();
    }

    std::vector<std::string> address() const { return {"127.0.0.1", std::to_string(server->port())}; }

    // A new real client gets its first frame; how long it took.
    ::testing::AssertionResult joins(std::unique_ptr<Client>& c) {
        auto t0 = Clock::now();
        c = std::make_unique<Client>(address());
        if (!c->waitForFrame(1)) return ::testing::AssertionFailure() << "no frame: " << c->log();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        std::printf("a new player's first frame after %lld ms\n", static_cast<long long>(ms));
        return ::testing::AssertionSuccess();
    }

    static ::testing::AssertionResult keepsPlaying(const Client& c, int n = 5) {
        int from = c.frameFiles();
        if (waitUntil([&] { return c.frameFiles() >= from + n; })) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "frames stopped at " << c.frameFiles();
    }

    std::atomic<int> errors{0};
    std::unique_ptr<vs::Server> server;
    std::thread runner;
};

TEST_F(ServerUnderAttack, IdleAndSlowGreetingsAboveTheCapLeaveRoomForPlayers) {
    // Sixty times the player cap in idle and half-greeting connections,
    // re-opened as the deadline drops them, all from the players' address.
    vs::ServerOptions o;
    o.maxPlayers = 4;
    o.tuning.handshakeTimeout = std::chrono::milliseconds(1000);
    serve(o);
    Client good(address());
    ASSERT_TRUE(good.waitForFrame(1));

    Crowd crowd(server->port(), 240);
    ASSERT_TRUE(crowd.waitFull()) << crowd.opened();
    ASSERT_TRUE(waitUntil([&] { return server->stats().slowGreetings >= 100; })) << "no deadline passed";
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        std::unique_ptr<Client> late;
        ASSERT_TRUE(joins(late));
        EXPECT_TRUE(keepsPlaying(*late));
        EXPECT_TRUE(keepsPlaying(good));
    }
    EXPECT_TRUE(waitUntil([&] { return server->stats().players == 1; })) << "the late ones have left";
    auto s = server->stats();
    EXPECT_LE(s.pending, 256);
    EXPECT_EQ(s.turnedAway, 0u);
    EXPECT_GT(errors, 0) << "slow greetings are reported";
}

TEST_F(ServerUnderAttack, TheOldestPendingConnectionMakesRoom) {
    vs::ServerOptions o;
    o.tuning.maxPendingPerAddress = 4;
    o.tuning.handshakeTimeout = std::chrono::seconds(60);  // only room, not time, closes them here
    serve(o);
    auto closedByServer = [](int fd, Duration timeout) {
        pollfd p{fd, POLLIN, 0};
        char b;
        return poll(&p, 1,
                    static_cast<int>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count())) > 0 &&
               ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
    };
    std::vector<int> idle;
    for (int i = 0; i < 4; i++) {
        idle.push_back(kit::connectLoopback(server->port()));
        ASSERT_GE(idle.back(), 0);
        // In order: the server sees each before the next.
        ASSERT_TRUE(waitUntil([&] { return server->stats().pending == i + 1; }));
    }
    idle.push_back(kit::connectLoopback(server->port()));
    EXPECT_TRUE(closedByServer(idle[0], kWait)) << "the oldest stayed";
    for (int i = 1; i < 5; i++) EXPECT_FALSE(closedByServer(idle[i], 100ms)) << i;
    EXPECT_EQ(server->stats().evicted, 1u);

    // A real player gets in through the full pool: its greeting is read as
    // it is accepted, or else it pushes out the next oldest.
    std::unique_ptr<Client> player;
    ASSERT_TRUE(joins(player));
    EXPECT_TRUE(keepsPlaying(*player));
    auto s = server->stats();
    EXPECT_GE(s.evicted, 1u);
    EXPECT_LE(s.evicted, 2u);
    EXPECT_EQ(s.pending, 5 - static_cast<int>(s.evicted));
    EXPECT_EQ(s.players, 1);
    EXPECT_EQ(errors, 0) << "evictions are counted, not reported";
    for (int fd : idle) ::close(fd);
}

TEST_F(ServerUnderAttack, PlayersBeyondTheCapAreTurnedAwayWhileTheCrowdWaits) {
    vs::ServerOptions o;
    o.maxPlayers = 2;
    o.tuning.handshakeTimeout = std::chrono::seconds(60);  // the crowd stays put
    serve(o);
    Client a(address()), b(address());
    ASSERT_TRUE(a.waitForFrame(1) && b.waitForFrame(1));
    Crowd crowd(server->port(), 100);
    ASSERT_TRUE(crowd.waitFull());
    Client c(address());
    auto status = c.waitExit();
    ASSERT_TRUE(status) << "the third player was not turned away";
    EXPECT_TRUE(c.waitForLog("Failed to receive handshake reply"));
    EXPECT_TRUE(waitUntil([&] { return server->stats().turnedAway == 1; }));
    EXPECT_TRUE(keepsPlaying(a) && keepsPlaying(b));
}

TEST_F(ServerUnderAttack, ConnectAndCloseFloodIsCountedAndCostsNothing) {
    serve({});
    Client good(address());
    ASSERT_TRUE(good.waitForFrame(1));
    constexpr int kEach = 1500;
    std::atomic<int> done{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < 2; t++)
        flood.emplace_back([&] {
            for (int i = 0; i < kEach; i++) {
                int fd = kit::connectLoopback(server->port());
                if (fd >= 0) {
                    ::close(fd);
                    done++;
                }
            }
        });
    std::unique_ptr<Client> late;
    EXPECT_TRUE(joins(late));
    for (std::thread& t : flood) t.join();
    EXPECT_EQ(done, 2 * kEach);
    EXPECT_TRUE(keepsPlaying(good));
    ASSERT_TRUE(waitUntil([&] { return server->stats().pending == 0; }));
    auto s = server->stats();
    EXPECT_EQ(s.healthChecks + s.evicted, static_cast<std::uint64_t>(2 * kEach)) << s.connections;
    EXPECT_EQ(s.connections, s.healthChecks + s.evicted + 2);
    EXPECT_EQ(errors, 0) << "health checks are counted, not reported";
}

TEST_F(ServerUnderAttack, AStderrNobodyReadsStopsNothing) {
    // Every wrong greeting is an error for the default handler, which logs
    // it; stderr is a pipe that nobody drains.
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_GE(dup2(pipeFds[1], STDERR_FILENO), 0);
    const auto dropped = vs::logStats().dropped;

    serve({}, /*ownHandler=*/false);
    constexpr int kBad = 3000;  // lines: about 200 KB, three times what the pipe holds
    std::thread talk([&] {
        for (int i = 0; i < kBad; i++) {
            int fd = kit::connectLoopback(server->port());
            if (fd < 0) continue;
            [[maybe_unused]] ssize_t r = ::send(fd, "XYZ", 3, MSG_NOSIGNAL);
            ::close(fd);
        }
    });
    std::unique_ptr<Client> a, b;
    bool joinedA = joins(a);
    talk.join();
    bool joinedB = joins(b);
    bool playing = joinedA && joinedB && keepsPlaying(*a) && keepsPlaying(*b);
    const auto stats = vs::logStats();
    const auto seen = server->stats().badGreetings;

    // Drained now, so that the log's writer gets on; stderr back as it was.
    int flags = fcntl(pipeFds[0], F_GETFL);
    fcntl(pipeFds[0], F_SETFL, flags | O_NONBLOCK);
    char buf[65536];
    std::size_t drained = 0;
    waitUntil([&] {
        ssize_t r;
        while ((r = read(pipeFds[0], buf, sizeof(buf))) > 0) drained += static_cast<std::size_t>(r);
        return vs::flushLog(std::chrono::milliseconds(50));
    });
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(pipeFds[0]);
    close(pipeFds[1]);

    EXPECT_TRUE(joinedA && joinedB && playing) << "players were held up by the log";
    EXPECT_GT(seen, static_cast<std::uint64_t>(kBad / 2));
    EXPECT_GT(stats.dropped, dropped) << "lines beyond the pipe and the queue are dropped";
    EXPECT_GT(drained, 0u);
}

TEST_F(ServerUnderAttack, PlayersCostNoThreadAndTheirStacksReturnAsSessionsEnd) {
    vs::ServerOptions o;
    o.maxPlayersPerAddress = 0;  // a hundred players from loopback
    serve(o);
    // One round first, so that what a first session allocates for good is
    // in the baseline.
    int peakThreads = 0;
    std::uint64_t peakSize = 0;
    auto playAndLeave = [&](int n) {
        std::vector<int> fds;
        for (int i = 0; i < n; i++) {
            int fd = kit::connectLoopback(server->port());
            if (fd < 0) continue;
            [[maybe_unused]] ssize_t r =
                ::send(fd, vellitor::protocol::GREETING, vellitor::protocol::HANDSHAKE_LEN, MSG_NOSIGNAL);
            fds.push_back(fd);
        }
        waitUntil([&] { return server->stats().players >= static_cast<int>(fds.size()); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few frames each
        peakThreads = threadsNow();
        peakSize = procStatusBytes(getpid(), "VmSize");
        for (int fd : fds) ::close(fd);
        return fds.size();
    };
    playAndLeave(4);
    ASSERT_TRUE(waitUntil([&] { return server->stats().players == 0; }));
    const int threads = threadsNow();
    const auto size = procStatusBytes(getpid(), "VmSize");
    const auto rss = procStatusBytes(getpid(), "VmRSS");

    const std::size_t n = playAndLeave(100);
    EXPECT_EQ(n, 100u);
    // The games run on the loops' fibers: a hundred players add no thread
    // (the log's writer may come and go meanwhile)...
    EXPECT_LE(peakThreads, threads + 1) << "the players had threads";
    // ...but a stack each (gameStack, 1 MiB of address space).
    EXPECT_GE(peakSize, size + (90ull << 20)) << "the players' stacks did not show";
    EXPECT_TRUE(waitUntil([&] { return server->stats().players == 0; }));
    // A hundred stacks not freed would keep 100 MB of address space.
    auto sizeAfter = procStatusBytes(getpid(), "VmSize");
    EXPECT_TRUE(
        waitUntil([&] { return (sizeAfter = procStatusBytes(getpid(), "VmSize")) < size + (16ull << 20); }));
    const auto rssAfter = procStatusBytes(getpid(), "VmRSS");
    std::printf("threads %d (peak %d); VmSize %llu -> peak %llu -> %llu MB; VmRSS %llu -> %llu MB\n", threads,
                peakThreads, static_cast<unsigned long long>(size >> 20),
                static_cast<unsigned long long>(peakSize >> 20), static_cast<unsigned long long>(sizeAfter >> 20),
                static_cast<unsigned long long>(rss >> 20), static_cast<unsigned long long>(rssAfter >> 20));
    EXPECT_LT(rssAfter, rss + (32ull << 20));
    EXPECT_EQ(server->stats().left, 104u);
}

}  // namespace
