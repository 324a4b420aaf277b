// The main loop of the real client: one packet per pass, unlisted types,
// events between packets, and how a broken connection ends it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "session.h"
#include "vellitor/decode.h"

using namespace vellitor::protocol;  // PKT_*, KEEP_ALIVE, the record lengths, ...

using namespace vtest;
namespace proto = vellitor::protocol;

namespace {

std::string unknownLine(int type) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "Unknown packet type: 0x%02x", type);
    return buf;
}

// The client's socket as the kernel's table of TCP sockets shows it: bytes
// it has written and the server has not yet taken in (tx), and bytes that
// have reached it and that it has not read (rx); -1 when not found.
struct SocketQueues {
    int tx = -1, rx = -1;
};

SocketQueues clientQueues(int serverFd) {
    SocketQueues q;
    sockaddr_in peer{}, self{};
    socklen_t len = sizeof(peer), selfLen = sizeof(self);
    if (getpeername(serverFd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        getsockname(serverFd, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0)
        return q;
    // Both ends: an older socket in TIME_WAIT may have had the client's port.
    char local[32], remote[32];
    std::snprintf(local, sizeof(local), "%08X:%04X", static_cast<unsigned>(peer.sin_addr.s_addr),
                  ntohs(peer.sin_port));
    std::snprintf(remote, sizeof(remote), "%08X:%04X", static_cast<unsigned>(self.sin_addr.s_addr),
                  ntohs(self.sin_port));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, localAddr, remoteAddr, state, queues;
        fields >> slot >> localAddr >> remoteAddr >> state >> queues;
        if (localAddr != local || remoteAddr != remote) continue;
        q.tx = static_cast<int>(std::stoul(queues.substr(0, queues.find(':')), nullptr, 16));
        q.rx = static_cast<int>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
        return q;
    }
    return q;
}

int clientReceiveQueue(const TestServer& server) { return clientQueues(server.connectionFd()).rx; }

}  // namespace

class Loop : public ClientTest {};

TEST_F(Loop, UnlistedTypesLogAndTheNextByteIsAType) {
    ASSERT_TRUE(start());
    send({0x08, 0x09, PKT_REFRESH});
    ASSERT_TRUE(expectPresented());
    auto lines = logLines(*client);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{unknownLine(0x08), unknownLine(0x09)}));
}

// One value from each end of every unlisted range of the packet table. Each
// is followed by a fill whose type byte would be lost if the client skipped
// anything after it.
TEST_F(Loop, EveryUnlistedRangeSkipsOnlyItsTypeByte) {
    ASSERT_TRUE(start());
    const std::vector<std::uint8_t> types = proto::unlistedTypeEdges();
    std::uint8_t shade = 0;
    for (int type : types) {
        SCOPED_TRACE(unknownLine(type));
        const proto::Color c{static_cast<std::uint8_t>(type), shade, static_cast<std::uint8_t>(255 - type)};
        shade = static_cast<std::uint8_t>(shade + 30);
        send(concat({{static_cast<std::uint8_t>(type)}, proto::fillScreen(c)}));
        auto frame = present();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->count(px(c)), kWidth * kHeight);
        EXPECT_EQ(countLines(*client, unknownLine(type)), 1);
    }
    EXPECT_TRUE(client->running());
}

TEST_F(Loop, PacketsArrivingTogetherAreEachHandled) {
    ASSERT_TRUE(start());
    const proto::Color red{200, 0, 0}, blue{0, 0, 200};
    send(concat({proto::fillScreen(red), proto::refresh(), proto::fillScreen(blue), proto::refresh()}));
    auto first = expectPresented();
    auto second = expectPresented();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->count(px(red)), kWidth * kHeight);
    EXPECT_EQ(second->count(px(blue)), kWidth * kHeight);
    EXPECT_TRUE(server.quietFor(100ms)) << "more than one KEEP_ALIVE per refresh";
}

TEST_F(Loop, ServerClosingWhileIdleEndsWithMinusOne) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(present());
    server.closeConnection();
    expectFailureExit(*client, "Failed to receive packet type: ");
    EXPECT_EQ(client->frameFiles(), 1);
}

// A reply written after the server has reset the connection fails with EPIPE;
// the client must still end through the failed type read, not by SIGPIPE.
TEST_F(Loop, KeepAliveAfterTheServerIsGoneDoesNotKillTheClient) {
    ASSERT_TRUE(start());
    send(concat({proto::refresh(), proto::refresh(), proto::refresh(), proto::refresh()}));
    server.abort();
    expectFailureExit(*client, "Failed to receive packet type: ");
}

// A quit that comes while a handler waits for its payload is seen only after
// the packet is complete, and at the very next drain: the packet queued
// behind it is never read.
TEST_F(Loop, QuitWaitsForThePacketInProgressThenWins) {
    ASSERT_TRUE(start());
    send({PKT_REFRESH});
    ASSERT_TRUE(expectPresented());
    // Alone on the connection, the type byte leaves the socket only when the
    // loop reads it; then the client is inside the fill's handler, waiting
    // for its colour.
    send({PKT_FILL_SCREEN});
    ASSERT_TRUE(waitUntil([&] { return clientReceiveQueue(server) == 0; })) << "type byte never read";
    client->terminate();
    auto early = client->waitExit(300ms);
    EXPECT_FALSE(early) << "quit seen in the middle of a packet: " << *early;
    send(concat({{1, 2, 3}, proto::refresh()}));
    expectCleanExit(*client);
    // Closed (with a reset, as the refresh is left unread), and no KEEP_ALIVE.
    std::uint8_t b;
    EXPECT_LE(::recv(server.connectionFd(), &b, 1, MSG_DONTWAIT), 0)
        << "the refresh behind the quit was handled";
    EXPECT_EQ(client->frameFiles(), 1);
}

struct Truncation {
    const char* name;
    Bytes packet;
    std::size_t sent;  // bytes of the packet sent before the server closes
};

void PrintTo(const Truncation& c, std::ostream* os) { *os << c.name; }

class CloseMidPacket : public ClientTest, public testing::WithParamInterface<Truncation> {};

// The abandoned packet logs nothing and presents nothing; the next type read
// ends the client.
TEST_P(CloseMidPacket, EndsThroughTheTypeRead) {
    const Truncation& c = GetParam();
    ASSERT_LT(c.sent, c.packet.size());
    ASSERT_TRUE(start());
    send(proto::fillScreen({9, 9, 9}));
    ASSERT_TRUE(present());
    ASSERT_TRUE(server.send(c.packet.data(), c.sent));
    server.closeConnection();

    expectFailureExit(*client, "Failed to receive packet type: ");
    auto lines = logLines(*client);
    ASSERT_EQ(lines.size(), 3u) << client->log();
    EXPECT_EQ(lines[1], "Handshake successful!");
    EXPECT_EQ(client->frameFiles(), 1);
}

std::vector<proto::Rect> tenShapes() {
    std::vector<proto::Rect> s;
    for (int i = 0; i < 10; ++i) s.push_back({static_cast<std::int16_t>(2 * i), 3, 4, 5, {1, 2, 3}});
    return s;
}

const std::vector<proto::Point> kThreePoints = {{1, 1}, {2, 2}, {3, 3}};

INSTANTIATE_TEST_SUITE_P(
    Cases, CloseMidPacket,
    testing::Values(Truncation{"FillScreenAfterTypeByte", proto::fillScreen({1, 2, 3}), 1},
                    Truncation{"FillScreenInColour", proto::fillScreen({1, 2, 3}), 3},
                    Truncation{"PointsInHeader", proto::points(kThreePoints, {1, 2, 3}), 3},
                    Truncation{"PointsInSecondRecord", proto::points(kThreePoints, {1, 2, 3}), 1 + 4 + 4 + 2},
                    Truncation{"FillRectsInThirdOfTen", proto::fillRects(tenShapes()), 1 + 1 + 2 * 11 + 5},
                    Truncation{"DrawRectsBeforeCount", proto::drawRects(tenShapes()), 1},
                    Truncation{"FillEllipsesInLastRecord", proto::shapes(PKT_FILL_ELLIPSES, tenShapes()),
                               1 + 1 + 10 * 11 - 1},
                    Truncation{"DrawEllipsesInThirdOfTen", proto::shapes(PKT_DRAW_ELLIPSES, tenShapes()),
                               1 + 1 + 2 * 11 + 10}),
    [](const testing::TestParamInfo<Truncation>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- quit while a read is blocked

// Where the server goes silent, and so where the client is waiting when the
// signal comes.
enum class Silence {
    AfterGreeting,    // never answers: another service on the port, say
    AfterAnswer,      // answers, and never sends the window size
    InPacketPayload,  // stalls in the middle of a packet
    InImagePayload,   // stalls in the middle of a big image's block
};

struct BlockedQuit {
    const char* name;
    Silence silence;
    int signal;
};

void PrintTo(const BlockedQuit& c, std::ostream* os) { *os << c.name; }

// A 256 x 256 image of noise: its block (some 256 KB) is too big for the
// client's read-ahead and is received straight into the image's buffer.
Bytes noisyImage() {
    Bytes rgba(256 * 256 * 4);
    std::uint32_t x = 12345;
    for (auto& b : rgba) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return proto::rgbaImage(rgba, 0, 0, 256, 256);
}

class QuitWhileBlocked : public ClientTest, public testing::WithParamInterface<BlockedQuit> {};

// SIGINT and SIGTERM end the client however long the server stays silent:
// in start-up at once, in a packet after a grace of about a second that the
// packet has to complete. Either way it is the quit's way out: no failure
// line, the connection closed, status 0, and no process left behind.
TEST_P(QuitWhileBlocked, EndsWithinTheGraceWithZero) {
    const BlockedQuit& c = GetParam();
    const bool inLoop = c.silence == Silence::InPacketPayload || c.silence == Silence::InImagePayload;
    launch();
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(server.readGreeting());
    const Bytes hello = proto::serverHello(kWidth, kHeight);
    if (c.silence == Silence::AfterAnswer) {
        ASSERT_TRUE(server.send(hello.data(), vellitor::protocol::HANDSHAKE_LEN));
        ASSERT_TRUE(client->waitForLog("Handshake successful!"));
    } else if (inLoop) {
        ASSERT_TRUE(server.send(hello));
        ASSERT_TRUE(client->waitForLog("Handshake successful!"));
        ASSERT_TRUE(present());
        Bytes packet = c.silence == Silence::InPacketPayload ? proto::fillScreen({1, 2, 3}) : noisyImage();
        // All of it but its last byte; the type byte alone would leave the
        // client outside the handler.
        ASSERT_TRUE(server.send(packet.data(), packet.size() - 1));
        ASSERT_TRUE(waitUntil([&] { return clientReceiveQueue(server) == 0; })) << "payload never read";
    }
    // Let the client settle into its wait.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(client->running());

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(client->pid(), c.signal), 0);
    auto st = client->waitExit(5s);
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(st) << "still running 5 s after the signal";
    EXPECT_TRUE(st->exited) << *st;
    EXPECT_EQ(st->code, 0) << *st;
    if (inLoop) {
        EXPECT_GE(took, 500ms) << "the packet in progress had no grace";
    }
    // Reaped: nothing of it is left.
    EXPECT_EQ(kill(client->pid(), 0), -1);
    EXPECT_EQ(errno, ESRCH);

    EXPECT_TRUE(server.waitPeerClosed()) << "connection left open";
    EXPECT_EQ(countLinesStarting(*client, "Failed"), 0) << client->log();
    EXPECT_EQ(client->frameFiles(), inLoop ? 1 : 0);  // the stalled packet was never completed
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuitWhileBlocked,
    testing::Values(BlockedQuit{"SigintAfterGreeting", Silence::AfterGreeting, SIGINT},
                    BlockedQuit{"SigtermAfterGreeting", Silence::AfterGreeting, SIGTERM},
                    BlockedQuit{"SigintAfterAnswer", Silence::AfterAnswer, SIGINT},
                    BlockedQuit{"SigtermAfterAnswer", Silence::AfterAnswer, SIGTERM},
                    BlockedQuit{"SigintInPacketPayload", Silence::InPacketPayload, SIGINT},
                    BlockedQuit{"SigtermInPacketPayload", Silence::InPacketPayload, SIGTERM},
                    BlockedQuit{"SigintInImagePayload", Silence::InImagePayload, SIGINT},
                    BlockedQuit{"SigtermInImagePayload", Silence::InImagePayload, SIGTERM}),
    [](const testing::TestParamInfo<BlockedQuit>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- quit while a reply is blocked

namespace {

// Counts lines of the client's log as they are written, reading only what is
// new each time.
class LogWatch {
public:
    explicit LogWatch(const Client& c) : in_(c.dir() + "/client.log", std::ios::binary) {}
    // Complete lines so far that are exactly text (after SDL's "INFO: ").
    int count(const std::string& text) {
        in_.clear();
        char buf[65536];
        while (in_.read(buf, sizeof(buf)) || in_.gcount() > 0) partial_.append(buf, in_.gcount());
        std::size_t from = 0;
        for (std::size_t nl; (nl = partial_.find('\n', from)) != std::string::npos; from = nl + 1)
            ++counts_[partial_.substr(from, nl - from)];
        partial_.erase(0, from);
        return counts_["INFO: " + text];
    }

private:
    std::ifstream in_;
    std::string partial_;
    std::map<std::string, int> counts_;
};

// Bytes received and not yet read on one of the test's own sockets.
int unreadBytes(int fd) {
    int n = -1;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Everything the peer sends until it closes; nullopt when it has not closed
// within the time-out, or reset the connection.
std::optional<Bytes> readUntilClosed(int fd, Duration timeout) {
    Bytes got;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        std::uint8_t buf[65536];
        ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::nullopt;
        if (r == 0) return got;
        got.insert(got.end(), buf, buf + r);
    }
}

}  // namespace

struct BlockedReply {
    const char* name;
    int signal;
    bool resumeReading;  // the server reads again shortly after the signal
};

void PrintTo(const BlockedReply& c, std::ostream* os) { *os << c.name; }

class QuitWhileReplyBlocked : public ClientTest, public testing::WithParamInterface<BlockedReply> {};

// A server that sends requests and never reads the replies fills the
// connection until the client's next reply finds no room. A quit must still
// end the client: a reply waits for room only through the quit's grace, and
// is given up when the server is still not reading then; a server that reads
// again within the grace gets it whole. Either way the status is 0.
//
// The requests go in batches of mouse requests, each batch one segment that
// one receive takes whole, with the byte 0x09 at its end, whose log line
// says that the batch is done; the next batch goes only then. So when the
// client is stuck, the requests it has not handled are in its read-ahead and
// none on its socket: it closes the connection in order, without a reset
// that would throw away the replies still on their way.
TEST_P(QuitWhileReplyBlocked, QuitEndsTheClientAndAReplyThatFitsInTheGraceIsSent) {
    const BlockedReply& c = GetParam();
    ASSERT_TRUE(start());
    const int kPerBatch = 65000;  // one segment on the loopback device, and one receive
    Bytes batch(kPerBatch, PKT_GET_MOUSE);
    batch.push_back(0x09);
    LogWatch log(*client);
    const std::string batchDone = unknownLine(0x09);
    // The bytes of replies the client has written so far (the server reads
    // none): those on its socket and those on the server's.
    auto written = [&]() -> long {
        const SocketQueues q = clientQueues(server.connectionFd());
        const int unread = unreadBytes(server.connectionFd());
        return q.tx < 0 || unread < 0 ? -1 : static_cast<long>(q.tx) + unread;
    };
    int batches = 0;
    long stuckAt = -1;  // bytes written when the client stopped with requests in hand
    while (stuckAt < 0) {
        ASSERT_LT(batches, 1000) << "the client's replies never filled the connection";
        ASSERT_TRUE(server.send(batch));
        ++batches;
        // Either the batch is done, or the client has stopped: nothing more
        // written for half a second.
        long before = written();
        auto next = std::chrono::steady_clock::now() + 500ms;
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (log.count(batchDone) < batches) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "batch " << batches << " neither done nor stuck";
            std::this_thread::sleep_for(1ms);
            if (std::chrono::steady_clock::now() < next) continue;
            const long now = written();
            if (now == before && now > 0) {
                stuckAt = now;
                break;
            }
            before = now;
            next = std::chrono::steady_clock::now() + 500ms;
        }
    }
    ASSERT_TRUE(client->running());
    // The replies to every request handled but the last, and perhaps a part
    // of that one, are on their way; no request is left on the socket.
    EXPECT_EQ(clientQueues(server.connectionFd()).rx, 0) << "requests left on the client's socket";
    const std::size_t sent = static_cast<std::size_t>(stuckAt);
    const std::size_t whole = sent - sent % MOUSE_REPORT_LEN;  // the replies before the last

    ASSERT_EQ(kill(client->pid(), c.signal), 0);
    const auto signalled = std::chrono::steady_clock::now();
    std::optional<ExitStatus> st;
    if (c.resumeReading) {
        std::this_thread::sleep_for(100ms);
    } else {
        st = client->waitExit(10s);
    }
    std::optional<Bytes> replies = readUntilClosed(server.connectionFd(), 10s);
    if (c.resumeReading) st = client->waitExit(10s);
    ASSERT_TRUE(st) << "still running 10 s after the signal";
    std::printf("%s: exit %lld ms after the signal, %zu mouse reports before the blocked one\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - signalled)
                                           .count()),
                whole / MOUSE_REPORT_LEN);
    EXPECT_TRUE(st->exited) << *st;
    EXPECT_EQ(st->code, 0) << *st;
    EXPECT_EQ(countLinesStarting(*client, "Failed"), 0);

    // The replies, mouse reports of a pointer at 0,0 with no button down:
    // with the one that was waiting when the server read again; otherwise
    // without it, or with the part of it that had gone.
    ASSERT_TRUE(replies) << "connection not closed in order";
    EXPECT_EQ(std::count(replies->begin(), replies->end(), 0), static_cast<long>(replies->size()));
    if (c.resumeReading) {
        EXPECT_EQ(replies->size(), whole + MOUSE_REPORT_LEN);
    } else {
        EXPECT_GE(replies->size(), sent);
        EXPECT_LT(replies->size(), whole + MOUSE_REPORT_LEN);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, QuitWhileReplyBlocked,
                         testing::Values(BlockedReply{"SigtermServerNeverReads", SIGTERM, false},
                                         BlockedReply{"SigtermServerReadsAgain", SIGTERM, true}),
                         [](const testing::TestParamInfo<BlockedReply>& info) {
                             return std::string(info.param.name);
                         });
