// kit::Listener and kit::Connection (kit/net.h): ports the system picks,
// whole reads and writes, and every wait ending at its time-out rather than
// hanging when the peer says nothing, reads nothing or goes away.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "kit/net.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connected pair over loopback: the client's end and the server's.
struct Pair {
    kit::Listener listener;
    kit::Connection client, server;
    Pair() {
        client = kit::Connection(kit::connectLoopback(listener.port()));
        server = listener.accept(2s);
    }
};

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(KitNet, ListenerOnAPortTheSystemPicks) {
    kit::Listener a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a.port(), 0);
    EXPECT_NE(a.port(), b.port());
    const auto t0 = Clock::now();
    EXPECT_FALSE(a.accept(100ms).open()) << "nobody connected";
    EXPECT_GE(secondsSince(t0), 0.09);
    a.close();
    EXPECT_FALSE(a.ok());
    EXPECT_FALSE(a.accept(10ms).open());
}

TEST(KitNet, WholeReadsAndWrites) {
    Pair p;
    ASSERT_TRUE(p.client.open() && p.server.open());
    std::vector<std::uint8_t> big(3 * 1024 * 1024);
    for (std::size_t i = 0; i < big.size(); i++) big[i] = static_cast<std::uint8_t>(i * 7);
    // Bigger than the socket buffers: the reader takes it while it is written.
    std::optional<kit::Bytes> got;
    std::thread reader([&] { got = p.server.recv(big.size(), 5s); });
    EXPECT_TRUE(p.client.send(big));
    reader.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == big);

    ASSERT_TRUE(p.server.send(kit::Bytes{1, 2, 3}));
    std::uint8_t buf[16];
    EXPECT_EQ(p.client.recvSome(buf, sizeof(buf), 1s), 3);
    EXPECT_TRUE(p.client.quietFor(50ms));
    ASSERT_TRUE(p.server.send(kit::Bytes{4}));
    EXPECT_FALSE(p.client.quietFor(1s));
}

TEST(KitNet, WaitsEndAtTheirTimeOut) {
    Pair p;
    std::uint8_t buf[4];
    auto t0 = Clock::now();
    EXPECT_FALSE(p.client.recv(4, 100ms).has_value()) << "nothing was sent";
    EXPECT_EQ(p.client.recvSome(buf, sizeof(buf), 100ms), -1);
    EXPECT_FALSE(p.client.waitPeerClosed(100ms)) << "the peer is still there";
    EXPECT_LT(secondsSince(t0), 3.0);

    // A peer that never reads: the write fails once nothing moves for the
    // time-out, with the buffers full.
    t0 = Clock::now();
    kit::Bytes chunk(1024 * 1024, 9);
    bool sent = true;
    for (int i = 0; i < 64 && sent; i++) sent = p.server.send(chunk, 200ms);
    EXPECT_FALSE(sent);
    EXPECT_LT(secondsSince(t0), 10.0);
}

TEST(KitNet, TheEndOfTheStream) {
    {
        Pair p;
        ASSERT_TRUE(p.server.send(kit::Bytes{7, 8}));
        p.server.shutdownWrite();
        EXPECT_FALSE(p.client.recv(3, 1s).has_value()) << "two bytes, then the end";
    }
    {
        Pair p;
        p.server.close();
        std::uint8_t b;
        EXPECT_EQ(p.client.recvSome(&b, 1, 1s), 0);
        EXPECT_TRUE(p.client.waitPeerClosed(1s));
    }
    {
        // A reset, not an orderly close: the peer's next write fails.
        Pair p;
        p.server.abort();
        EXPECT_TRUE(p.client.waitPeerClosed(1s));
        EXPECT_FALSE(p.server.open());
    }
}

// A client from another loopback address, as the crowd's idle connections
// and the places attacker are.
TEST(KitNet, ConnectFromAnotherAddress) {
    kit::Listener listener;
    kit::Connection client(kit::connectFrom("127.0.0.2", "127.0.0.1", listener.port()));
    ASSERT_TRUE(client.open());
    kit::Connection server = listener.accept(2s);
    ASSERT_TRUE(server.open());
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    ASSERT_EQ(getpeername(server.fd(), reinterpret_cast<sockaddr*>(&peer), &len), 0);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    EXPECT_STREQ(text, "127.0.0.2");

    EXPECT_EQ(kit::connectFrom("", "not an address", listener.port()), -1);
    EXPECT_EQ(kit::connectFrom("nowhere", "127.0.0.1", listener.port()), -1);
    listener.close();
    EXPECT_EQ(kit::connectFrom("", "127.0.0.1", listener.port()), -1) << "nobody listens any more";
}

}  // namespace
