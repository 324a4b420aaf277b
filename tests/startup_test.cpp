// Start-up of the real client: command line, connection, handshake and window
// size, each way out with its log line and exit status.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cctype>
#include <filesystem>
#include <initializer_list>
#include <thread>

#include "session.h"

using namespace vellitor::protocol;  // PKT_*, KEEP_ALIVE, the record lengths, ...

using namespace vtest;
namespace proto = vellitor::protocol;

namespace {

const std::string kReply(vellitor::protocol::SERVER_REPLY, vellitor::protocol::HANDSHAKE_LEN);
const std::string kGreeting(vellitor::protocol::GREETING, vellitor::protocol::HANDSHAKE_LEN);

const Bytes kHello = proto::serverHello(64, 48);

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes prefix(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); }

// b in pieces, cut at the given offsets.
std::vector<Bytes> split(const Bytes& b, std::initializer_list<std::size_t> cuts) {
    std::vector<Bytes> out;
    std::size_t from = 0;
    for (std::size_t to : cuts) {
        out.emplace_back(b.begin() + from, b.begin() + to);
        from = to;
    }
    out.emplace_back(b.begin() + from, b.end());
    return out;
}

std::string connectedLine(int port) { return "Successfully connected to 127.0.0.1:" + std::to_string(port); }

// A port on which nothing listens: bound once by us, then released.
std::uint16_t closedPort() {
    Listener l(0);
    return l.port();
}

}  // namespace

// ---------------------------------------------------------------- command line

TEST(CommandLine, WrongArgumentCountPrintsUsageAndConnectsNowhere) {
    TestServer server;
    const std::string port = std::to_string(server.port());
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"127.0.0.1"},
        {"127.0.0.1", port, "extra"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::Message() << args.size() << " arguments");
        Client client(args);
        auto st = client.waitExit();
        ASSERT_TRUE(st);
        EXPECT_TRUE(st->exited) << *st;
        EXPECT_EQ(st->code, 255);
        // The line names the client as it was started; nothing else was logged.
        EXPECT_EQ(logLines(client),
                  std::vector<std::string>{"Usage: " + Client::binary() + " <IP_ADDRESS> <PORT>"})
            << client.log();
        EXPECT_FALSE(server.accept(0ms)) << "client connected anyway";
    }
}

// Every one of these arguments names the server's port: atoi's reading, then
// the low 16 bits.
TEST(CommandLine, PortIsTakenModulo65536) {
    TestServer server;
    const int p = server.port();
    const std::vector<std::string> args = {
        std::to_string(p + 65536),        std::to_string(p + 3 * 65536), std::to_string(p - 65536),
        "  " + std::to_string(p) + "xyz", "+" + std::to_string(p),
    };
    for (const auto& arg : args) {
        SCOPED_TRACE("port argument '" + arg + "'");
        Client client({"127.0.0.1", arg});
        ASSERT_TRUE(server.handshake(32, 24));
        ASSERT_TRUE(client.waitForLog("Handshake successful!"));
        EXPECT_EQ(countLines(client, connectedLine(p)), 1) << client.log();
        client.terminate();
        expectCleanExit(client);
        server.closeConnection();
    }
}

TEST(CommandLine, PortMinusOneIs65535) {
    Listener l(65535);
    if (!l.ok()) GTEST_SKIP() << "port 65535 is taken on this machine";
    Client client({"127.0.0.1", "-1"});
    ASSERT_TRUE(l.accept().open());  // and closed at once
    ASSERT_TRUE(client.waitForLog(connectedLine(65535)));
    // The listener closed the connection before answering.
    expectFailureExit(client, "Failed to receive handshake reply: ");
}

// ---------------------------------------------------------------- before the handshake

struct EarlyFailure {
    const char* name;
    std::vector<std::string> args;
    std::string line;  // the one line logged, up to the library's error text
};

TEST(Connect, FailuresBeforeTheHandshake) {
    const std::string closed = std::to_string(closedPort());
    const std::vector<EarlyFailure> cases = {
        {"unresolvable host",
         {"no-such-host.invalid", "4000"},
         "Failed to resolve host no-such-host.invalid:4000 : "},
        {"port modulo in the resolve line",
         {"no-such-host.invalid", "65537"},
         "Failed to resolve host no-such-host.invalid:1 : "},
        {"refused", {"127.0.0.1", closed}, "Failed to connect to 127.0.0.1:" + closed + " : "},
        {"port without digits is 0", {"127.0.0.1", "abc"}, "Failed to connect to 127.0.0.1:0 : "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(c.args);
        expectFailureExit(client, c.line);
        EXPECT_EQ(logLines(client).size(), 1u) << client.log();
    }
}

// ---------------------------------------------------------------- the true cause

// The audio output fails to open (SDL's disk driver cannot write its file),
// which leaves an error text behind in SDL; each failure line must end in
// its own cause, never in that one.
ClientOptions withStaleAudioError(const std::string& dir) {
    ClientOptions o;
    o.audioFile = dir + "/no-such-directory/audio.raw";
    return o;
}

struct TrueCause {
    const char* name;
    enum { Refused, UnknownHost, ClosedBeforeAnswer, ClosedBeforeSize, ClosedWhileIdle } what;
    std::string line;   // the failure line up to its cause
    std::string cause;  // what its end must say
};

TEST(FailureLine, EndsInItsOwnCause) {
    const std::string closed = std::to_string(closedPort());
    const std::string stale = "audio.raw";  // the audio output's error names its file
    const std::vector<TrueCause> cases = {
        {"refused", TrueCause::Refused, "Failed to connect to 127.0.0.1:" + closed + " : ",
         "Connection refused"},
        {"unknown host", TrueCause::UnknownHost,
         "Failed to resolve host nosuchhost.invalid:7000 : ", "no address found"},
        {"closed before the answer", TrueCause::ClosedBeforeAnswer,
         "Failed to receive handshake reply: ", "connection closed by server"},
        {"closed before the window size", TrueCause::ClosedBeforeSize,
         "Failed to receive window size: ", "connection closed by server"},
        {"closed while idle", TrueCause::ClosedWhileIdle,
         "Failed to receive packet type: ", "connection closed by server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        char tmpl[] = "/tmp/vellitor-cause-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        const ClientOptions opts = withStaleAudioError(tmpl);
        std::unique_ptr<Client> client;
        if (c.what == TrueCause::Refused) {
            client = std::make_unique<Client>(std::vector<std::string>{"127.0.0.1", closed}, opts);
        } else if (c.what == TrueCause::UnknownHost) {
            client = std::make_unique<Client>(std::vector<std::string>{"nosuchhost.invalid", "7000"}, opts);
        } else {
            client = server.launch(opts);
            ASSERT_TRUE(server.accept());
            ASSERT_TRUE(server.readGreeting());
            const Bytes hello = proto::serverHello(32, 24);
            if (c.what == TrueCause::ClosedBeforeSize) {
                ASSERT_TRUE(server.send(prefix(hello, 3)));
            }
            if (c.what == TrueCause::ClosedWhileIdle) {
                ASSERT_TRUE(server.send(hello));
                ASSERT_TRUE(server.send(proto::refresh()));
                ASSERT_TRUE(server.recv(1));  // its KEEP_ALIVE: the loop is running
            }
            server.closeConnection();
        }
        expectFailureExit(*client, c.line);
        std::string line;
        for (const auto& l : logLines(*client))
            if (l.rfind(c.line, 0) == 0) line = l;
        const std::string cause = line.substr(std::min(line.size(), c.line.size()));
        EXPECT_NE(cause.find(c.cause), std::string::npos) << "line: " << line;
        EXPECT_EQ(cause.find(stale), std::string::npos) << "an older error shows: " << line;
        std::filesystem::remove_all(tmpl);
    }
}

// ---------------------------------------------------------------- handshake

struct GoodHandshake {
    const char* name;
    std::vector<Bytes> pieces;  // sent one after another, each in its own segment
    int width, height;
};

void PrintTo(const GoodHandshake& c, std::ostream* os) { *os << c.name; }

class Handshake : public ClientTest, public testing::WithParamInterface<GoodHandshake> {};

TEST_P(Handshake, AcceptedInAnyPieces) {
    const GoodHandshake& c = GetParam();
    launch();
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(server.readGreeting());
    for (const Bytes& piece : c.pieces) {
        ASSERT_TRUE(server.send(piece));
        std::this_thread::sleep_for(20ms);  // keeps the pieces in separate segments
    }
    ASSERT_TRUE(client->waitForLog("Handshake successful!"));
    EXPECT_EQ(logLines(*client),
              (std::vector<std::string>{connectedLine(server.port()), "Handshake successful!"}));

    // The first packet byte after the window size is read as a packet type.
    send(proto::fillScreen({1, 2, 3}));
    auto frame = present();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, c.width);
    EXPECT_EQ(frame->height, c.height);
    EXPECT_EQ(frame->count(Pixel{1, 2, 3}), c.width * c.height);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, Handshake,
    testing::Values(GoodHandshake{"AnswerInThreeOneBytePieces", split(kHello, {1, 2, 3}), 64, 48},
                    GoodHandshake{"AnswerAndSize800x600InOnePiece", {proto::serverHello(800, 600)}, 800, 600},
                    GoodHandshake{"SizeInOneBytePieces", split(proto::serverHello(33, 19), {3, 4, 5, 6}), 33,
                                  19}),
    [](const testing::TestParamInfo<GoodHandshake>& info) { return std::string(info.param.name); });

struct BadHandshake {
    const char* name;
    Bytes sent;        // what the server sends after the greeting
    bool close;        // then closes the connection
    std::string line;  // the failure line
    bool exact;        // the whole line, rather than its start
    bool answerOk;     // "Handshake successful!" comes first
};

void PrintTo(const BadHandshake& c, std::ostream* os) { *os << c.name; }

class HandshakeFailure : public ClientTest, public testing::WithParamInterface<BadHandshake> {};

TEST_P(HandshakeFailure, EndsWithItsLineAndMinusOne) {
    const BadHandshake& c = GetParam();
    launch();
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(server.readGreeting());
    ASSERT_TRUE(server.send(c.sent));
    if (c.close) server.closeConnection();

    auto st = client->waitExit();
    ASSERT_TRUE(st) << "client still running";
    EXPECT_TRUE(st->exited) << *st;
    EXPECT_EQ(st->code, 255);
    std::vector<std::string> expected = {connectedLine(server.port())};
    if (c.answerOk) expected.push_back("Handshake successful!");
    auto lines = logLines(*client);
    ASSERT_EQ(lines.size(), expected.size() + 1) << client->log();
    // Lines that end in a library's error text are compared up to it.
    if (!c.exact) lines.back().resize(std::min(lines.back().size(), c.line.size()));
    expected.push_back(c.line);
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(client->frameFiles(), 0);  // no window was ever presented
}

// The answer with byte i replaced.
std::string replyWith(std::size_t i, char c) {
    std::string s = kReply;
    s[i] = c;
    return s;
}

std::string lowerReply() {
    std::string s = kReply;
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

const Bytes kSize(kHello.begin() + vellitor::protocol::HANDSHAKE_LEN, kHello.end());

INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeFailure,
    testing::Values(
        BadHandshake{"FirstByteDiffers", concat({bytesOf(replyWith(0, 'X')), kSize}), false,
                     "Unexpected server reply: " + replyWith(0, 'X'), true, false},
        BadHandshake{"SecondByteDiffers", concat({bytesOf(replyWith(1, 'X')), kSize}), false,
                     "Unexpected server reply: " + replyWith(1, 'X'), true, false},
        BadHandshake{"LastByteDiffers", concat({bytesOf(replyWith(2, 'X')), kSize}), false,
                     "Unexpected server reply: " + replyWith(2, 'X'), true, false},
        BadHandshake{"LetterCaseDiffers", concat({bytesOf(lowerReply()), kSize}), false,
                     "Unexpected server reply: " + lowerReply(), true, false},
        BadHandshake{"GreetingSentBack", concat({bytesOf(kGreeting), kSize}), false,
                     "Unexpected server reply: " + kGreeting, true, false},
        // %.*s stops at the first zero byte.
        BadHandshake{"ZeroByteCutsThePrintedReply", concat({bytesOf(replyWith(1, '\0')), kSize}), false,
                     "Unexpected server reply: " + kReply.substr(0, 1), true, false},
        BadHandshake{"ClosedBeforeTheAnswer", {}, true, "Failed to receive handshake reply: ", false, false},
        BadHandshake{"ClosedAfterOneByteOfTheAnswer", prefix(kHello, 1), true,
                     "Failed to receive handshake reply: ", false, false},
        BadHandshake{"ClosedAfterTheAnswer", prefix(kHello, 3), true,
                     "Failed to receive window size: ", false, true},
        BadHandshake{"ClosedAfterTwoBytesOfTheSize", prefix(kHello, 5), true,
                     "Failed to receive window size: ", false, true},
        BadHandshake{"ClosedAfterThreeBytesOfTheSize", prefix(kHello, 6), true,
                     "Failed to receive window size: ", false, true}),
    [](const testing::TestParamInfo<BadHandshake>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- normal end

class NormalEnd : public ClientTest {};

TEST_F(NormalEnd, QuitEndsWithZeroAndSendsNothingMore) {
    ASSERT_TRUE(start());
    send(proto::fillScreen({10, 20, 30}));
    auto frame = present();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->count(Pixel{10, 20, 30}), kWidth * kHeight);

    client->terminate();
    expectCleanExit(*client);
    EXPECT_EQ(logLines(*client),
              (std::vector<std::string>{connectedLine(server.port()), "Handshake successful!"}));
    // The client only closed its end: no byte follows the KEEP_ALIVE.
    std::uint8_t b;
    EXPECT_EQ(::recv(server.connectionFd(), &b, 1, MSG_DONTWAIT), 0);
}
