// vellitor-record and vellitor-replay: a demo session recorded between the
// real client and vellitor-demo and replayed into a fresh client frame for
// frame; the replay's check against faithful and doctored recordings; the
// proxy's streaming and its ends, played by raw sockets; the framer fed in
// pieces; and the reader against a table of malformed files.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "framer.h"
#include "harness.h"
#include "process.h"
#include "recording.h"
#include "vellitor/decode.h"
#include "vellitor/encode.h"

using namespace vellitor::protocol;  // PKT_*, KEEP_ALIVE, the record lengths, ...

using namespace vtest;
namespace rec = vellitor::recording;
namespace proto = vellitor::protocol;
using proto::concat;
using rec::Direction;

namespace {

// A fresh directory for one test's files.
class TempDir {
public:
    TempDir() {
        // mkdtemp() writes the chosen name over the X's, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/vellitor-tools-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // The directory stays only when a test has failed and the variable is set; either one
        // alone still removes it. The error_code overload keeps a failed removal from throwing out
        // of a destructor.
        if (!::testing::Test::HasFailure() || std::getenv("VELLITOR_KEEP_TEST_DIRS") == nullptr)
            std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void writeFile(const std::string& path, const Bytes& b) {
    // Opening truncates, so a test can write the same name again, and the stream is flushed and
    // closed on return, before another process opens the file.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

bool isPacket(const rec::Recording& r, const rec::Record& x, std::uint8_t type) {
    // The kind is tested before the bytes are touched: the handshake and a packet cut short are
    // server records too, but their first byte must not be counted as a packet type.
    return x.direction == Direction::Server && x.kind == rec::SERVER_PACKET && r.bytes(x)[0] == type;
}

int countPackets(const rec::Recording& r, std::uint8_t type) {
    int n = 0;
    for (const auto& x : r.records) n += isPacket(r, x, type);
    return n;
}

int countReplies(const rec::Recording& r) {
    int n = 0;
    // Takes each client record but the greeting for a reply, so the result can be compared with
    // the number of requests.
    for (const auto& x : r.records) n += x.direction == Direction::Client && x.kind != rec::CLIENT_GREETING;
    return n;
}

// The file without the records whose indexes are in drop.
Bytes without(const rec::Recording& r, const std::vector<std::size_t>& drop) {
    // Keeps the file header and copies the remaining records byte for byte, each from its own
    // header (offset) to the end of its data. The times are not rewritten; they still ascend, so
    // the result is a well-formed recording whose fault lies in its content alone.
    Bytes out(r.file.begin(), r.file.begin() + rec::FILE_HEADER_LEN);
    for (std::size_t i = 0; i < r.records.size(); i++) {
        if (std::find(drop.begin(), drop.end(), i) != drop.end()) continue;
        const auto& x = r.records[i];
        out.insert(out.end(), r.file.begin() + x.offset, r.file.begin() + x.data + x.length);
    }
    return out;
}

// The index of the n-th record (from 1) that pred picks.
std::size_t nth(const rec::Recording& r, int n, const std::function<bool(const rec::Record&)>& pred) {
    for (std::size_t i = 0; i < r.records.size(); i++)
        if (pred(r.records[i]) && --n == 0) return i;
    throw std::runtime_error("no such record");
}

std::string recordPath() { return VELLITOR_RECORD_PATH; }
std::string replayPath() { return VELLITOR_REPLAY_PATH; }

// ---------------------------------------------------------------- a demo session, recorded and replayed

constexpr int kFrames = 20;  // recorded frames, at the demo's 30 a second

// Records a demo session of at least kFrames frames to path and ends it by
// stopping the demo, as a game server going away.
void recordDemo(const std::string& path, std::unique_ptr<Client>& client) {
#ifndef VELLITOR_DEMO_PATH
    (void)path;
    (void)client;
    // The skip returns from this helper, not from the test. client stays null, and that is how the
    // callers know to stop.
    GTEST_SKIP() << "built without the demo";
#else
    Process demo({VELLITOR_DEMO_PATH, "0"});
    std::uint16_t demoPort = demo.port();
    ASSERT_NE(demoPort, 0) << demo.output();
    // The recorder stands between the two: it is given the demo's port to connect to, and the
    // client below gets the recorder's own port, read from its output.
    Process recorder({recordPath(), "0", "127.0.0.1", std::to_string(demoPort), "-o", path});
    std::uint16_t port = recorder.port();
    ASSERT_NE(port, 0) << recorder.output();
    client = std::make_unique<Client>(std::vector<std::string>{"127.0.0.1", std::to_string(port)});
    // A minimum, not an exact count: the demo runs on until the signal reaches it, so the
    // recording may hold more than kFrames refreshes.
    ASSERT_TRUE(client->waitForFrame(kFrames));
    demo.signal(SIGTERM);
    ASSERT_TRUE(demo.waitExit());
    // The recorder hands the client every byte, then waits for it to leave.
    auto st = recorder.waitExit();
    ASSERT_TRUE(st) << recorder.output();
    EXPECT_EQ(st->code, 0) << recorder.output();
    // waitExit() has already gathered the output, so this finds the text there without waiting.
    EXPECT_TRUE(recorder.waitForOutput("the server closed the connection")) << recorder.output();
    // The client has to be gone before its frame files are counted or compared, or the last one
    // could still be missing.
    ASSERT_TRUE(client->waitExit());
#endif
}

struct Replayed {
    // Empty when the replayer was still running at the time-out. client below is null when the
    // replayer printed no port, so tests look at status first.
    std::optional<ExitStatus> status;
    std::string output;
    std::unique_ptr<Client> client;
};

// Plays path into a fresh client with the given options, to the end.
Replayed replay(const std::string& path, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {replayPath(), path, "--port", "0", "--timeout", "5"};
    argv.insert(argv.end(), options.begin(), options.end());
    Process p(argv);
    Replayed r;
    if (std::uint16_t port = p.port(); port != 0) {
        r.client = std::make_unique<Client>(std::vector<std::string>{"127.0.0.1", std::to_string(port)});
        // The longer limit leaves room for the recorded pace, which takes as long as the session
        // did.
        r.status = p.waitExit(30s);
        r.client->waitExit();
    } else {
        r.status = p.waitExit();
    }
    // Copied after waitExit(), which reads the pipe to its end; p and its output are gone when
    // this function returns.
    r.output = p.output();
    return r;
}

::testing::AssertionResult sameFrames(const Client& a, const Client& b, int frames) {
    // Frame files are numbered from 1, as Session counts them.
    for (int i = 1; i <= frames; i++) {
        auto fa = loadFrame(a.framePath(i)), fb = loadFrame(b.framePath(i));
        if (!fa || !fb) return ::testing::AssertionFailure() << "frame " << i << " missing";
        // Equal sizes must be settled first, because the loop below uses one index for both pixel
        // arrays.
        if (fa->width != fb->width || fa->height != fb->height)
            return ::testing::AssertionFailure() << "frame " << i << " differs in size";
        // k runs row by row: in a frame 64 wide, pixel 130 is reported as 2,2, since 130 % 64 = 2
        // and 130 / 64 = 2.
        for (std::size_t k = 0; k < fa->pixels.size(); k++)
            if (fa->pixels[k] != fb->pixels[k])
                return ::testing::AssertionFailure()
                       << "frame " << i << " differs at " << k % fa->width << "," << k / fa->width << ": "
                       << fa->pixels[k] << " recorded, " << fb->pixels[k] << " replayed";
    }
    return ::testing::AssertionSuccess();
}

TEST(RecordReplay, DemoSessionReplaysFrameForFrameAtEitherPace) {
    TempDir dir;
    const std::string path = dir.file("demo.vrec");
    std::unique_ptr<Client> recorded;
    ASSERT_NO_FATAL_FAILURE(recordDemo(path, recorded));
    if (!recorded) return;  // skipped

    const rec::Recording r = rec::load(path);
    EXPECT_EQ(r.end, rec::END_SERVER_CLOSED);
    const int refreshes = countPackets(r, PKT_REFRESH);
    // Fatal, as the frame comparisons below would prove little on a shorter session.
    ASSERT_GE(refreshes, kFrames);
    EXPECT_GT(countPackets(r, PKT_LZ4_IMAGE), 0) << "the demo's pictures";
    EXPECT_GT(countPackets(r, PKT_AUDIO), 0) << "the demo's sound";
    // The client saw every byte: it presented each recorded frame and
    // answered each request.
    EXPECT_EQ(recorded->frameFiles(), refreshes);
    // One reply for each request: 20 refreshes, 20 keyboard requests and no mouse request would
    // make 40 replies.
    EXPECT_EQ(countReplies(r),
              refreshes + countPackets(r, PKT_GET_KEYBOARD) + countPackets(r, PKT_GET_MOUSE));
    // Ends up as the time, in microseconds, of the last server record, since times never go back
    // within a recording. It is the least a replay at the recorded pace can take: a last packet at
    // 700000 means at least 0.7 seconds.
    std::uint64_t lastPacket = 0;
    for (const auto& x : r.records)
        if (x.direction == Direction::Server) lastPacket = x.time;

    for (const char* pace : {"fast", "recorded"}) {
        SCOPED_TRACE(pace);
        auto started = std::chrono::steady_clock::now();
        Replayed played = replay(path, {"--pace", pace, "--check"});
        auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(played.status) << played.output;
        EXPECT_EQ(played.status->code, 0) << played.output;
        EXPECT_NE(played.output.find("check passed"), std::string::npos) << played.output;
        ASSERT_TRUE(played.client);
        EXPECT_EQ(played.client->frameFiles(), refreshes);
        EXPECT_TRUE(sameFrames(*recorded, *played.client, refreshes));
        // Only a lower bound is checked. Starting the processes adds to the time, and a busy
        // machine adds more, so an upper bound would fail at random.
        if (std::string(pace) == "recorded") {
            EXPECT_GE(took, std::chrono::microseconds(lastPacket)) << "the recorded pace was kept";
        }
    }
}

// A recording edited after the fact no longer matches what a client answers.
TEST(RecordReplay, CheckFailsOnADoctoredRecording) {
    TempDir dir;
    const std::string path = dir.file("demo.vrec");
    std::unique_ptr<Client> recorded;
    ASSERT_NO_FATAL_FAILURE(recordDemo(path, recorded));
    if (!recorded) return;  // skipped
    const rec::Recording r = rec::load(path);
    // Both lambdas pick records for nth(), and refresh serves again in request below.
    auto refresh = [&](const rec::Record& x) { return isPacket(r, x, PKT_REFRESH); };
    auto keepAlive = [&](const rec::Record& x) {
        return x.direction == Direction::Client && x.kind == rec::CLIENT_KEEP_ALIVE;
    };

    // The tenth refresh removed: when its KEEP_ALIVE came before the server's
    // next request, the replay waits for a reply that cannot come; when the
    // next requests went first (the demo asks for input with the refresh when
    // a frame runs late or the round trip is long, later in the frame's slot
    // otherwise), the client's next reply is the keyboard report.
    const std::size_t tenth = nth(r, 10, refresh);
    auto request = [&](const rec::Record& x) {
        return refresh(x) || isPacket(r, x, PKT_GET_KEYBOARD) || isPacket(r, x, PKT_GET_MOUSE);
    };
    // Steps over server packets that ask for nothing, such as drawing, and stops at the next
    // request or at the next client record, whichever comes first. The index is compared with the
    // size before it is used, as the search may run off the end.
    std::size_t next = tenth + 1;
    while (next < r.records.size() && !request(r.records[next]) &&
           r.records[next].direction != Direction::Client)
        next++;
    // True when the KEEP_ALIVE follows the dropped refresh directly. The replayer then reaches
    // that reply with no request outstanding; otherwise it has sent a request of another kind,
    // whose answer is not the KEEP_ALIVE it expects. The expected message depends on which of the
    // two this recording holds.
    const bool answeredFirst = next < r.records.size() && keepAlive(r.records[next]);

    struct Case {
        const char* name;
        std::size_t drop;
        const char* message;
    } cases[] = {
        {"a refresh removed", tenth,
         answeredFirst ? "has answered every request sent so far"
                       : "is a keyboard report, but the recording has a KEEP_ALIVE"},
        {"a KEEP_ALIVE removed", nth(r, 10, keepAlive),
         "is a KEEP_ALIVE, but the recording has a keyboard report"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round overwrites the same file, which is fine because replay() returns only after
        // its replayer is gone.
        const std::string doctored = dir.file("doctored.vrec");
        writeFile(doctored, without(r, {c.drop}));
        Replayed checked = replay(doctored, {"--pace", "fast", "--check"});
        ASSERT_TRUE(checked.status) << checked.output;
        // Status 1 is a check that failed. A file that cannot be read gives 2, so this also shows
        // that the doctored file was still accepted as a recording.
        EXPECT_EQ(checked.status->code, 1) << checked.output;
        EXPECT_NE(checked.output.find("check failed"), std::string::npos) << checked.output;
        EXPECT_NE(checked.output.find(c.message), std::string::npos) << checked.output;
    }

    // Without --check the replay says what differs and plays on to the end.
    writeFile(dir.file("doctored.vrec"), without(r, {tenth}));
    Replayed played = replay(dir.file("doctored.vrec"), {"--pace", "fast"});
    ASSERT_TRUE(played.status);
    EXPECT_EQ(played.status->code, 0) << played.output;
    EXPECT_NE(played.output.find("going on without it"), std::string::npos) << played.output;
    // One refresh was dropped, so the client presents one frame fewer than the full recording has.
    EXPECT_EQ(played.client->frameFiles(), countPackets(r, PKT_REFRESH) - 1);
}

// ---------------------------------------------------------------- the proxy, between raw sockets

// An image packet of incompressible pixels, so it stays large on the wire.
Bytes noiseImage(std::int16_t w, std::int16_t h) {
    // The fixed seed gives the same pixels on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    // Four bytes a pixel: 256 by 256 makes 262144 bytes before encoding, far more than one read is
    // likely to bring. The cast comes first so that the product is computed as size_t.
    Bytes rgba(static_cast<std::size_t>(w) * h * 4);
    for (auto& b : rgba) b = static_cast<std::uint8_t>(rng());
    return proto::rgbaImage(rgba, 0, 0, w, h);
}

// A client and a server of raw sockets with the recorder between them, past
// the handshake.
struct Proxied {
    // Declared before recorder and so destroyed after it: the process is killed and reaped before
    // its directory is removed.
    TempDir dir;
    Listener listener;
    std::unique_ptr<Process> recorder;
    Connection server, client;

    // Fatal assertions return from start() alone, so each test wraps the call in
    // ASSERT_NO_FATAL_FAILURE; otherwise it would go on with connections that are not open.
    void start() {
        ASSERT_TRUE(listener.ok());
        recorder = std::make_unique<Process>(std::vector<std::string>{
            recordPath(), "0", "127.0.0.1", std::to_string(listener.port()), "-o", dir.file("s.vrec")});
        std::uint16_t port = recorder->port();
        ASSERT_NE(port, 0) << recorder->output();
        client = connectTo(port);
        ASSERT_TRUE(client.open());
        // The recorder's own connection to the game server, for which the raw listener stands in.
        server = listener.accept();
        ASSERT_TRUE(server.open());
        ASSERT_TRUE(client.send(vellitor::protocol::GREETING, 3));
        // Each half of the handshake is read at the far end before the next is sent, so both are
        // known to have passed through the recorder when start() returns.
        EXPECT_EQ(server.recv(3), Bytes({'V', 'C', '1'}));
        ASSERT_TRUE(server.send(proto::serverHello(64, 48)));
        EXPECT_EQ(client.recv(7), proto::serverHello(64, 48));
    }

    // Static, so the replayer tests can use it without a recorder. A refused connection gives an
    // empty Connection, whose open() the callers can test.
    static Connection connectTo(std::uint16_t port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(fd);
            return Connection();
        }
        return Connection(fd);
    }

    // Waits for the recorder to finish and reads its file.
    rec::Recording finish() {
        // The file is loaded only after the exit, because its end record is written last. This
        // check is not fatal, so a bad status is reported and the file is still read.
        auto st = recorder->waitExit();
        EXPECT_TRUE(st && st->code == 0) << recorder->output();
        return rec::load(dir.file("s.vrec"));
    }
};

TEST(Recorder, ForwardsAPacketBeforeItIsWholeAndRecordsItAsOne) {
    Proxied p;
    ASSERT_NO_FATAL_FAILURE(p.start());
    const Bytes image = noiseImage(256, 256);
    ASSERT_GT(image.size(), 200000u);
    const std::size_t half = image.size() / 2;

    // The client gets the first half while the server still holds the rest.
    ASSERT_TRUE(p.server.send(image.data(), half));
    auto first = p.client.recv(half);
    ASSERT_TRUE(first) << "the first half was held back";
    EXPECT_TRUE(std::equal(first->begin(), first->end(), image.begin()));
    ASSERT_TRUE(p.server.send(image.data() + half, image.size() - half));
    ASSERT_TRUE(p.server.send(proto::refresh()));
    // One byte more than the rest of the image: the refresh sent behind it. The comparison below
    // stops at end() - 1 to leave that byte out.
    auto rest = p.client.recv(image.size() - half + 1);
    ASSERT_TRUE(rest);
    EXPECT_TRUE(std::equal(rest->begin(), rest->end() - 1, image.begin() + half));
    ASSERT_TRUE(p.client.send(proto::keepAlive()));
    EXPECT_EQ(p.server.recv(1), proto::keepAlive());

    // The server leaves: the client reads the end, and then the recorder stops.
    p.server.close();
    EXPECT_TRUE(p.client.waitPeerClosed());
    // The client closes only once it has seen the end, so the server's leaving is the first event
    // and becomes the recorded reason.
    p.client.close();
    const rec::Recording r = p.finish();
    EXPECT_EQ(r.end, rec::END_SERVER_CLOSED);

    // Two reads or more, one record; the KEEP_ALIVE after the refresh it answers.
    std::vector<std::pair<Direction, std::uint8_t>> kinds;
    // Direction and kind are compared as a pair, for a kind has meaning only within its direction.
    // In the recorder's own record the kind is the reason for the end.
    for (const auto& x : r.records) kinds.push_back({x.direction, x.kind});
    const std::vector<std::pair<Direction, std::uint8_t>> expected = {
        {Direction::Client, rec::CLIENT_GREETING},   {Direction::Server, rec::SERVER_HANDSHAKE},
        {Direction::Server, rec::SERVER_PACKET},     {Direction::Server, rec::SERVER_PACKET},
        {Direction::Client, rec::CLIENT_KEEP_ALIVE}, {Direction::Recorder, rec::END_SERVER_CLOSED},
    };
    // Fatal, since the indexes 2 and 3 below rely on this exact order.
    ASSERT_EQ(kinds, expected);
    const rec::Record& img = r.records[2];
    ASSERT_EQ(img.length, image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), r.bytes(img)));
    EXPECT_EQ(r.bytes(r.records[3])[0], PKT_REFRESH);
}

TEST(Recorder, EndsWhenTheClientLeavesAndKeepsAPacketCutShort) {
    Proxied p;
    ASSERT_NO_FATAL_FAILURE(p.start());
    const Bytes title = proto::setWindowTitle("a title");
    ASSERT_TRUE(p.server.send(proto::getMouse()));
    // The request must have passed the recorder before the answer is sent, or the five bytes would
    // count as unasked for.
    ASSERT_TRUE(p.client.recv(1));
    const Bytes mouse = {0x10, 0x00, 0x20, 0x00, 0x01};
    ASSERT_TRUE(p.client.send(mouse));
    EXPECT_EQ(p.server.recv(5), mouse);
    // Three bytes of a title, then the client goes.
    ASSERT_TRUE(p.server.send(title.data(), 3));
    // Reading the three bytes proves that the recorder has taken them in. If the client closed at
    // once, they might not be recorded at all.
    ASSERT_TRUE(p.client.recv(3));
    p.client.close();
    EXPECT_TRUE(p.server.waitPeerClosed());
    const rec::Recording r = p.finish();
    EXPECT_EQ(r.end, rec::END_CLIENT_CLOSED);
    // Greeting, hello, mouse request, mouse report, the cut title and the end.
    ASSERT_EQ(r.records.size(), 6u);
    EXPECT_TRUE(isPacket(r, r.records[2], PKT_GET_MOUSE));
    EXPECT_EQ(r.records[3].kind, rec::CLIENT_MOUSE);
    const rec::Record& cut = r.records[4];
    // The bytes that did arrive are kept under a kind of their own, so a reader does not mistake
    // them for a whole packet.
    EXPECT_EQ(cut.kind, rec::SERVER_PARTIAL);
    ASSERT_EQ(cut.length, 3u);
    EXPECT_TRUE(std::equal(title.begin(), title.begin() + 3, r.bytes(cut)));
}

TEST(Recorder, StopsRecordingWhenTheClientSendsWhatNoRequestAskedFor) {
    Proxied p;
    ASSERT_NO_FATAL_FAILURE(p.start());
    // No refresh has been sent, so this KEEP_ALIVE answers nothing.
    ASSERT_TRUE(p.client.send(proto::keepAlive()));
    // A proxy still: the bytes go on, and the server decides.
    EXPECT_EQ(p.server.recv(1), proto::keepAlive());
    p.server.close();
    EXPECT_TRUE(p.client.waitPeerClosed());
    p.client.close();
    // Waits here and not through finish(), which expects status 0.
    auto st = p.recorder->waitExit();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 1);
    EXPECT_NE(p.recorder->output().find("the client sent 1 byte that no request asked for"),
              std::string::npos)
        << p.recorder->output();
    const rec::Recording r = rec::load(p.dir.file("s.vrec"));
    EXPECT_EQ(r.end, rec::END_UNFRAMEABLE);
    // The stray byte is in no record: it was forwarded and reported, but the file ends right after
    // the hello.
    EXPECT_EQ(r.records.size(), 3u) << "the handshake, then the end";
}

// ---------------------------------------------------------------- the replayer, against a raw client

// A recording built record by record, a millisecond apart.
class Builder {
public:
    Builder() : file_(rec::fileHeader(0)) {}
    Builder& add(Direction d, std::uint8_t kind, const Bytes& b) {
        // Noted before the header goes in, so offsets[i] is where record i starts, header
        // included. The malformed-file test aims its edits with these.
        offsets.push_back(file_.size());
        // Times are in microseconds and the step comes first: the first record gets 1000, the
        // fourth 4000.
        time_ += 1000;
        Bytes h = rec::recordHeader(d, kind, time_, static_cast<std::uint32_t>(b.size()));
        file_.insert(file_.end(), h.begin(), h.end());
        file_.insert(file_.end(), b.begin(), b.end());
        return *this;
    }
    Builder& greeting() { return add(Direction::Client, rec::CLIENT_GREETING, {'V', 'C', '1'}); }
    Builder& hello() { return add(Direction::Server, rec::SERVER_HANDSHAKE, proto::serverHello(64, 48)); }
    Builder& packet(const Bytes& b) { return add(Direction::Server, rec::SERVER_PACKET, b); }
    Builder& reply(std::uint8_t kind, const Bytes& b) { return add(Direction::Client, kind, b); }
    // The end record has no data; its reason takes the place of the kind. Call this last, as a
    // record behind the end makes the file malformed.
    Bytes end(rec::EndReason reason = rec::END_SERVER_CLOSED) {
        add(Direction::Recorder, reason, {});
        return file_;
    }
    std::vector<std::size_t> offsets;

private:
    Bytes file_;
    std::uint64_t time_ = 0;
};

// Differs on purpose from the report the test sends below, which shows that the check compares the
// kind of a reply and not its contents.
const Bytes kMouseReply = proto::mouseReport(5, 6, 0);

TEST(Replayer, WaitsForEachReplyTheRecordedServerWaitedFor) {
    TempDir dir;
    const Bytes fill = proto::fillScreen({1, 2, 3});
    writeFile(dir.file("r.vrec"), Builder()
                                      .greeting()
                                      .hello()
                                      .packet(proto::getMouse())
                                      .reply(rec::CLIENT_MOUSE, kMouseReply)
                                      .packet(fill)
                                      .packet(proto::refresh())
                                      .reply(rec::CLIENT_KEEP_ALIVE, proto::keepAlive())
                                      .end());
    Process replayer({replayPath(), dir.file("r.vrec"), "--pace", "fast", "--check"});
    std::uint16_t port = replayer.port();
    ASSERT_NE(port, 0) << replayer.output();
    Connection c = Proxied::connectTo(port);
    ASSERT_TRUE(c.open());
    // Silence can only be shown by waiting a while: a replayer that did not hold back would have
    // sent the hello within this time.
    EXPECT_TRUE(c.quietFor(100ms)) << "the handshake before the greeting";
    ASSERT_TRUE(c.send(vellitor::protocol::GREETING, 3));
    EXPECT_EQ(c.recv(7), proto::serverHello(64, 48));
    EXPECT_EQ(c.recv(1), proto::getMouse());
    EXPECT_TRUE(c.quietFor(200ms)) << "the fill before the mouse report";
    ASSERT_TRUE(c.send(proto::mouseReport(0x170, 0x30, 0x07)));  // the contents need not match
    // The fill and the refresh come together, since no reply stands between them in the recording.
    EXPECT_EQ(c.recv(fill.size() + 1), concat({fill, proto::refresh()}));
    ASSERT_TRUE(c.send(proto::keepAlive()));
    EXPECT_TRUE(c.waitPeerClosed());
    auto st = replayer.waitExit();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0) << replayer.output();
    // The mouse report and the KEEP_ALIVE; the greeting is not counted as a reply.
    EXPECT_NE(replayer.output().find("check passed: 2 replies as recorded"), std::string::npos)
        << replayer.output();
}

TEST(Replayer, FailsOnAClientThatAnswersWrong) {
    TempDir dir;
    writeFile(dir.file("r.vrec"), Builder()
                                      .greeting()
                                      .hello()
                                      .packet(proto::refresh())
                                      .reply(rec::CLIENT_KEEP_ALIVE, proto::keepAlive())
                                      .packet(proto::refresh())
                                      .reply(rec::CLIENT_KEEP_ALIVE, proto::keepAlive())
                                      .end());
    struct Case {
        const char* name;
        Bytes answer;  // to the first refresh
        const char* message;
    } cases[] = {
        {"a wrong byte", {0x02}, "the client sent bytes that are not a KEEP_ALIVE"},
        {"bytes nobody asked for", concat({proto::keepAlive(), proto::keepAlive()}),
         "the client sent 1 byte that no request asked for"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Run without --check: bytes that cannot be a reply end the replay in either mode, unlike
        // a reply of another kind, which it reports and plays on from.
        Process replayer({replayPath(), dir.file("r.vrec"), "--pace", "fast"});
        std::uint16_t port = replayer.port();
        ASSERT_NE(port, 0) << replayer.output();
        Connection c = Proxied::connectTo(port);
        ASSERT_TRUE(c.send(vellitor::protocol::GREETING, 3));
        // Seven bytes of hello and the one-byte refresh, which needs no reply before it.
        EXPECT_EQ(c.recv(8), concat({proto::serverHello(64, 48), proto::refresh()}));
        // In the second case the first KEEP_ALIVE answers the one refresh sent so far, and the
        // other is the 1 byte too many.
        ASSERT_TRUE(c.send(k.answer));
        auto st = replayer.waitExit();
        ASSERT_TRUE(st);
        EXPECT_EQ(st->code, 1) << replayer.output();
        EXPECT_NE(replayer.output().find(k.message), std::string::npos) << replayer.output();
    }
}

// ---------------------------------------------------------------- the framer, fed in pieces

// The same session fed whole and a byte at a time frames the same: the
// pieces a stream arrives in never show in the file.
TEST(Framer, RecordsTheSameWhateverPiecesTheBytesComeIn) {
    TempDir dir;
    const Bytes down = concat({proto::serverHello(64, 48), noiseImage(64, 64), proto::getKeyboard(),
                               proto::setWindowTitle("t"), proto::refresh()});
    // The replies stand in the order of their requests in down: the keyboard first, then the
    // refresh.
    const Bytes up = concat({{'V', 'C', '1'}, proto::keyboardReport({KEY_A, KEY_LEFT}), proto::keepAlive()});
    std::vector<rec::Recording> results;
    // Seven is the length of the hello, so that run cuts exactly at its end and then wherever the
    // sevens fall within the packets; a piece of one byte cuts at each possible place.
    for (std::size_t piece : {down.size(), std::size_t{1}, std::size_t{7}}) {
        SCOPED_TRACE(piece);
        const std::string path = dir.file("f" + std::to_string(piece));
        {
            // The inner block ends the framer and then the writer it refers to, so the file is
            // complete before load() reads it.
            rec::Writer w(path);
            w.start(0);
            rec::Framer f(w);
            std::uint64_t t = 0;
            // The greeting goes in before the server's bytes, as in a real session; the replies
            // wait until their requests have all been fed.
            f.client(++t, up.data(), 3);
            for (std::size_t i = 0; i < down.size(); i += piece)
                f.server(++t, down.data() + i, std::min(piece, down.size() - i));
            for (std::size_t i = 3; i < up.size(); i++) f.client(++t, up.data() + i, 1);
            EXPECT_TRUE(f.error().empty()) << f.error();
            EXPECT_TRUE(f.finish(rec::END_CLIENT_CLOSED, ++t));
            // The image, the keyboard request, the title and the refresh. The hello is a record
            // but not counted here, nor is the greeting among the replies.
            EXPECT_EQ(f.packets(), 4u);
            EXPECT_EQ(f.replies(), 2u);
        }
        results.push_back(rec::load(path));
    }
    // Times are left out of the comparison: t goes up once per piece, so they differ between the
    // runs by design.
    for (const auto& r : results) {
        ASSERT_EQ(r.records.size(), results[0].records.size());
        for (std::size_t i = 0; i < r.records.size(); i++) {
            EXPECT_EQ(r.records[i].direction, results[0].records[i].direction);
            EXPECT_EQ(r.records[i].kind, results[0].records[i].kind);
            ASSERT_EQ(r.records[i].length, results[0].records[i].length);
            EXPECT_TRUE(std::equal(r.bytes(r.records[i]), r.bytes(r.records[i]) + r.records[i].length,
                                   results[0].bytes(results[0].records[i])));
        }
    }
    EXPECT_EQ(results[0].records.size(), 9u);  // greeting, hello, 4 packets, 2 replies, end
}

// A reply that completes while a packet is still arriving goes after that
// packet, with its own later time: the server began the packet before the
// reply could reach it.
TEST(Framer, AReplyWaitsForThePacketThatWasArriving) {
    TempDir dir;
    const std::string path = dir.file("f");
    const Bytes image = noiseImage(32, 32);
    {
        rec::Writer w(path);
        w.start(0);
        rec::Framer f(w);
        const Bytes hello = proto::serverHello(64, 48), refresh = proto::refresh();
        f.client(1, reinterpret_cast<const std::uint8_t*>(vellitor::protocol::GREETING), 3);
        f.server(2, hello.data(), hello.size());
        // This refresh is what the KEEP_ALIVE at time 5 answers; without it the reply would be
        // unasked for.
        f.server(3, refresh.data(), 1);
        f.server(4, image.data(), 10);  // inside the image's header
        const Bytes ka = proto::keepAlive();
        f.client(5, ka.data(), ka.size());
        f.server(6, image.data() + 10, image.size() - 10);
        ASSERT_TRUE(f.finish(rec::END_STOPPED, 7));
    }
    const rec::Recording r = rec::load(path);
    // Greeting, hello, refresh, image, KEEP_ALIVE, end. The image keeps time 4 although its last
    // byte came at 6, and the reply keeps 5, so the times still ascend in file order.
    ASSERT_EQ(r.records.size(), 6u);
    EXPECT_EQ(r.records[3].kind, rec::SERVER_PACKET);
    EXPECT_EQ(r.records[3].time, 4u) << "a packet's time is its first byte's";
    EXPECT_EQ(r.records[3].length, image.size());
    EXPECT_EQ(r.records[4].kind, rec::CLIENT_KEEP_ALIVE);
    EXPECT_EQ(r.records[4].time, 5u) << "a reply's time is its last byte's";
}

// ---------------------------------------------------------------- malformed recordings

TEST(RecordingFormat, MalformedFilesNameTheOffsetOfTheFault) {
    // Named, not a temporary, because its offsets are needed after end() has returned the bytes.
    Builder b;
    const Bytes good = b.greeting()
                           .hello()
                           .packet(proto::fillScreen({9, 9, 9}))
                           .packet(proto::refresh())
                           .reply(rec::CLIENT_KEEP_ALIVE, proto::keepAlive())
                           .end();
    // The untouched file must parse, or the cases below could fail for a reason other than their
    // edit.
    ASSERT_NO_THROW(rec::parse(good));
    const std::size_t fill = b.offsets[2], refresh = b.offsets[3], keepAlive = b.offsets[4],
                      end = b.offsets[5];
    auto cut = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + n); };
    // Changes one byte and keeps the length. For "time going back" the refresh has time 4000,
    // stored low byte first as A0 0F; clearing the second byte leaves 160, earlier than the 3000
    // of the fill before it.
    auto with = [&](std::size_t at, std::uint8_t v) {
        Bytes f = good;
        f[at] = v;
        return f;
    };

    struct Case {
        const char* name;
        Bytes file;
        // Where the reader must place the fault: the start of the record for most faults, the
        // field itself for a bad kind or time, and the end of the data for a cut file header.
        std::size_t offset;
        const char* message;
    } cases[] = {
        {"bad magic", with(1, 'X'), 0, "not a Vellitor recording"},
        {"wrong version", with(4, 9), 4, "format version 9"},
        {"cut inside the file header", cut(10), 10, "inside its 16-byte header"},
        {"cut inside a record header", cut(refresh + 5), refresh, "inside the header of this record"},
        {"cut inside a record", cut(fill + rec::RECORD_HEADER_LEN + 2), fill, "after 2 of them"},
        {"length beyond the file", with(fill + 13, 0x10), fill, "the file ends at offset"},
        {"unknown direction", with(refresh, 3), refresh, "unknown direction 3"},
        {"unknown kind", with(refresh + 1, 9), refresh + 1, "unknown kind 9"},
        {"time going back", with(refresh + 3, 0), refresh + 2, "earlier than"},
        {"not one packet", with(fill + 10, 3), fill, "not one packet (PKT_FILL_SCREEN of 4 bytes)"},
        {"a reply of the wrong kind", with(keepAlive + 1, rec::CLIENT_MOUSE), keepAlive,
         "not one mouse report"},
        {"no end record", cut(end), end, "cut off"},
        {"a record after the end", concat({good, Bytes(good.begin() + fill, good.begin() + refresh)}),
         good.size(), "after the end record"},
        {"an empty file", {}, 0, "inside its 16-byte header"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            rec::parse(c.file);
            // Reached only when parse() did not throw; the failure is noted and the player is
            // still tried on the same file.
            ADD_FAILURE() << "accepted";
        } catch (const rec::FormatError& e) {
            EXPECT_EQ(e.offset(), c.offset) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // What the player sees, and no crash.
        writeFile(dir.file("bad.vrec"), c.file);
        // Started with no client at hand: the exit within the time-out shows that the file is
        // refused before the replayer waits for a connection.
        Process replayer({replayPath(), dir.file("bad.vrec")});
        auto st = replayer.waitExit();
        ASSERT_TRUE(st);
        EXPECT_TRUE(st->exited);
        EXPECT_EQ(st->code, 2);
        // The colon and space after the number keep offset 4 from being found in a message about
        // offset 40.
        EXPECT_NE(replayer.output().find("offset " + std::to_string(c.offset) + ": "), std::string::npos)
            << replayer.output();
    }
}

TEST(Tools, CommandLineMistakesAreCaughtBeforeAnyConnection) {
    TempDir dir;
    struct Case {
        std::vector<std::string> argv;
        // Status 2 stands for a wrong command line or a recording that cannot be read, 1 for an
        // output file that cannot be created. The port 70000 belongs to the first group, being
        // above 65535, the highest there is.
        int code;
        const char* message;
    } cases[] = {
        {{recordPath(), "0", "127.0.0.1"}, 2, "usage: vellitor-record"},
        {{recordPath(), "0", "127.0.0.1", "70000", "-o", dir.file("x")}, 2, "usage: vellitor-record"},
        {{recordPath(), "0", "127.0.0.1", "7000", "-o", dir.file("no/such/dir")},
         1,
         "No such file or directory"},
        {{replayPath()}, 2, "usage: vellitor-replay"},
        {{replayPath(), dir.file("x"), "--pace", "slow"}, 2, "usage: vellitor-replay"},
        {{replayPath(), dir.file("missing.vrec")}, 2, "missing.vrec"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv.back());
        Process p(c.argv);
        auto st = p.waitExit();
        ASSERT_TRUE(st);
        EXPECT_EQ(st->code, c.code) << p.output();
        EXPECT_NE(p.output().find(c.message), std::string::npos) << p.output();
        // Without this line in the output the program stopped before it offered a port to connect
        // to.
        EXPECT_EQ(p.output().find("listening"), std::string::npos) << p.output();
    }
}

}  // namespace
