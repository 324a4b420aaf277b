// The Wireshark dissector (tools/wireshark/vellitor.lua) run by tshark over
// captures written here from the wire encoder: every packet and reply decoded
// field by field, messages cut across TCP segments (an image over seventy of
// them), replies told apart by their requests, both dissection passes, the
// port preference and the heuristic, and bad values flagged rather than
// mis-decoded.
#include <gtest/gtest.h>
#include <lz4.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "harness.h"
#include "pcap_writer.h"
#include "vellitor/decode.h"
#include "vellitor/encode.h"

namespace {

using namespace vellitor::protocol;
using vtest::PcapWriter;
using Side = PcapWriter::Side;
constexpr Side kClient = PcapWriter::Client;
constexpr Side kServer = PcapWriter::Server;

// The literals join at compile time, so VELLITOR_SOURCE_DIR has to be a string literal macro and
// not a variable.
const std::string kScript = VELLITOR_SOURCE_DIR "/tools/wireshark/vellitor.lua";
// Separates the values of a field that occurs more than once in a frame. A comma, tshark's
// default, would cut kTitle in two, since the title has a comma in it; this control character is
// in none of the texts the tests send.
constexpr char kAggregator = '\x1f';

// Joins encoded messages into one buffer, so that a single send can put several packets in one
// segment or let a segment boundary fall wherever the segment size puts it.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes greeting() { return {'V', 'C', '1'}; }
// Bytes as tshark prints them.
std::string hex(const Bytes& bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        // The high half goes first and there is no separator, so the bytes 10, 255 become "0aff".
        // The case matters, because the result is compared as text with what tshark prints for a
        // bytes field.
        out += "0123456789abcdef"[b >> 4];
        out += "0123456789abcdef"[b & 15];
    }
    return out;
}

// One row per frame: each field's values in the frame, in order.
using Row = std::map<std::string, std::vector<std::string>>;
// A parsed tshark run. Row n-1 is frame n, because tshark prints one line per frame in capture
// order; the lookups by frame number rest on that. A field that a frame lacks has no entry in its
// row, so the accessors give an empty list for it and no error.
struct Decoded {
    std::vector<Row> rows;
    std::string error;  // tshark's standard error
    // Every value of the field across the capture, in frame order.
    std::vector<std::string> all(const std::string& field) const {
        std::vector<std::string> out;
        for (const Row& r : rows) {
            auto it = r.find(field);
            if (it != r.end()) out.insert(out.end(), it->second.begin(), it->second.end());
        }
        return out;
    }
    std::vector<long> numbers(const std::string& field) const { return toNumbers(all(field)); }
    // Base 0 lets one function read decimal fields and those tshark prints in hex, such as
    // colours: "10" gives 10 and "0x0a141e" gives 660510. Text that isn't a number fails the test
    // but still adds an element, so the list keeps its length and later indexes still line up.
    static std::vector<long> toNumbers(const std::vector<std::string>& values) {
        std::vector<long> out;
        for (const std::string& s : values) {
            char* end = nullptr;
            out.push_back(std::strtol(s.c_str(), &end, 0));
            if (s.empty() || *end != '\0') ADD_FAILURE() << "not a number: \"" << s << "\"";
        }
        return out;
    }
    // The values of a field in frame n (from 1); none for a frame not there.
    std::vector<std::string> inFrame(long n, const std::string& field) const {
        // The lower bound is tested while n is still signed. A 0 or a negative number, which a
        // wrongly decoded request_in could hold, then gives an empty list instead of an index
        // outside rows.
        if (n < 1 || static_cast<std::size_t>(n) > rows.size()) return {};
        auto it = rows[n - 1].find(field);
        return it == rows[n - 1].end() ? std::vector<std::string>{} : it->second;
    }
    // Values of the field in the frames of one TCP stream.
    std::vector<std::string> inStream(const std::string& field, int stream) const {
        std::vector<std::string> out;
        for (const Row& r : rows) {
            auto s = r.find("tcp.stream");
            // The frame must belong to this stream and no other: a frame without the field, or
            // with several values for it, is passed over. Queries through this function therefore
            // need "tcp.stream" among the fields asked of tshark.
            if (s == r.end() || s->second != std::vector<std::string>{std::to_string(stream)}) continue;
            auto it = r.find(field);
            if (it != r.end()) out.insert(out.end(), it->second.begin(), it->second.end());
        }
        return out;
    }
};

// Scratch directories, removed at the end unless a test failed or
// VELLITOR_KEEP_TEST_DIRS is set.
class ScratchDirs : public ::testing::Environment {
public:
    std::string make(const char* name) {
        std::string tmpl = std::string("/tmp/vellitor-") + name + "-XXXXXX";
        // mkdtemp replaces the six X characters in the string's own buffer, so after the call tmpl
        // holds the name of the directory that was made, and that name is what is recorded and
        // returned.
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dirs_.push_back(tmpl);
        return tmpl;
    }
    // googletest calls this once after the last test has run, so Failed() covers the whole
    // process: one failing test keeps the captures of every test in it. Removal uses the
    // error_code form, so a directory that can't be deleted doesn't throw during teardown.
    void TearDown() override {
        bool keep =
            std::getenv("VELLITOR_KEEP_TEST_DIRS") != nullptr || ::testing::UnitTest::GetInstance()->Failed();
        for (const std::string& d : dirs_) {
            if (keep) {
                std::fprintf(stderr, "kept %s\n", d.c_str());
                continue;
            }
            std::error_code ec;
            std::filesystem::remove_all(d, ec);
        }
    }

private:
    std::vector<std::string> dirs_;
};
// googletest takes ownership of the environment and deletes it, so this pointer must not be
// deleted here. Registration happens during static initialisation, ahead of RUN_ALL_TESTS, which
// is when an environment has to be known for its TearDown to be called.
ScratchDirs* const scratch = static_cast<ScratchDirs*>(::testing::AddGlobalTestEnvironment(new ScratchDirs));
std::string scratchDir(const char* name) { return scratch->make(name); }

// Captures the tests write.
std::string tempDir() {
    // Made on the first call and shared by the whole process, so captures written by different
    // tests need different file names.
    static std::string dir = scratchDir("pcaps");
    return dir;
}

// Runs tshark with the dissector script loaded. fields() and verbose() differ in the output they
// ask for and both go through run(), which reports a failed run itself, so their callers only look
// at the decoded result.
class Tshark {
public:
    static bool available() {
        // The program is started once per process and the answer kept, since every tshark test
        // asks. A command that can't be run counts as not installed, and the test is skipped and
        // not failed.
        static bool found = vtest::runCommand({"tshark", "-v"}, {}, vtest::Duration(30000)).code == 0;
        return found;
    }

    // A private home, so no one's own preferences or plugins take part.
    static std::string home() {
        static std::string dir = scratchDir("tshark");
        return dir;
    }

    // Runs tshark through a small shell wrapper, because its standard error has to go to a file of
    // its own: a warning mixed into standard output would be parsed as a row. In the wrapper, the
    // second "sh" is $0, so "$@" starts at tshark. exec makes the exit code tshark's own, and
    // passing the file name through the environment avoids quoting it. -n turns off name
    // resolution.
    static std::string run(const std::string& pcap, std::vector<std::string> args, std::string* error) {
        std::string errFile = home() + "/stderr";
        std::vector<std::string> argv = {"sh",
                                         "-c",
                                         "exec \"$@\" 2>\"$TSHARK_STDERR\"",
                                         "sh",
                                         "tshark",
                                         "-n",
                                         "-X",
                                         "lua_script:" + kScript,
                                         "-r",
                                         pcap};
        argv.insert(argv.end(), args.begin(), args.end());
        vtest::CommandResult r = vtest::runCommand(
            argv, {{"HOME", home()}, {"XDG_CONFIG_HOME", home() + "/config"}, {"TSHARK_STDERR", errFile}},
            vtest::Duration(120000));
        // The error file has one fixed name and is truncated by each run, so it is read here,
        // before another run can replace it. The text goes back to the caller even after a
        // successful run, because Lua problems may be reported there without changing the exit
        // code.
        std::ifstream in(errFile);
        std::stringstream ss;
        ss << in.rdbuf();
        *error = ss.str();
        if (!r.finished || r.code != 0) ADD_FAILURE() << "tshark failed (" << r.code << "): " << *error;
        return r.out;
    }

    // Asks for one output line per frame, with a tab between fields and kAggregator between the
    // values of one field, and splits that into rows. "occurrence=a" requests all values; a frame
    // with several packets has several types, colours and positions.
    static Decoded fields(const std::string& pcap, const std::vector<std::string>& fields,
                          std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"-T",           "fields", "-E",
                                         "occurrence=a", "-E",     std::string("aggregator=") + kAggregator};
        // The columns come out in the order of the -e options. The parsing loop below walks the
        // same list in the same order, and that is all that ties a column to its name.
        for (const std::string& f : fields) args.insert(args.end(), {"-e", f});
        args.insert(args.end(), extra.begin(), extra.end());
        Decoded d;
        std::istringstream lines(run(pcap, args, &d.error));
        for (std::string line; std::getline(lines, line);) {
            Row row;
            std::size_t pos = 0;
            for (const std::string& f : fields) {
                std::size_t tab = line.find('\t', pos);
                std::string col = line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos);
                // After the last column pos rests at the end of the line, where substr still works
                // and gives an empty string. A line with fewer columns than fields thus leaves the
                // remaining fields without values.
                pos = tab == std::string::npos ? line.size() : tab + 1;
                std::size_t start = 0;
                // An empty column adds nothing to the row. For three fields, a line holding "1",
                // the aggregator, "2", a tab, a tab and "7" gives {"1", "2"} for the first, no
                // entry for the second and {"7"} for the third. A field present with one empty
                // value looks the same as an absent one.
                while (!col.empty()) {
                    std::size_t sep = col.find(kAggregator, start);
                    row[f].push_back(
                        col.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
                    if (sep == std::string::npos) break;
                    start = sep + 1;
                }
            }
            d.rows.push_back(std::move(row));
        }
        return d;
    }

    // The full packet tree as text, for checking the labels a user reads. Standard error is
    // dropped here, but a failing exit code has already been reported by run().
    static std::string verbose(const std::string& pcap, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"-V"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string error;
        return run(pcap, args, &error);
    }
};

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave the helper and let the test go on. Used in a fixture's SetUp, it keeps the test body
// from running.
#define REQUIRE_TSHARK()                                                                 \
    if (!Tshark::available()) {                                                          \
        GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it)"; \
    }

// Expert messages other than TCP's own notes on opening and closing, which
// every capture of whole connections holds.
std::vector<std::string> unexpectedExperts(const std::vector<std::string>& messages) {
    // The messages are compared with Wireshark's own wording; rfind with position 0 is a test for
    // a prefix, needed because the text after "Connection establish " varies. What is left over
    // comes from the dissector or from a TCP problem in the capture, and either matters to the
    // callers.
    std::vector<std::string> out;
    for (const std::string& m : messages)
        if (m.rfind("Connection establish ", 0) != 0 && m != "Connection finish (FIN)" &&
            m != "This frame initiates the connection closing" &&
            m != "This frame undergoes the connection closing")
            out.push_back(m);
    return out;
}

// An image of about 100 KB of LZ4 block: a solid band (matches that overlap
// what they copy), then noise in rows each drawn twice (long matches).
constexpr std::int16_t kImageW = 224, kImageH = 224;
Bytes noiseImage() {
    // The fixed seed makes each call return the same picture, which the tests need: one call fills
    // the capture and another gives the expected pixels. A row is 224 x 4 = 896 bytes. Rows 8 to
    // 223 hold 108 pairs, so 108 x 896 = 96768 bytes are noise that can't be compressed, and that
    // keeps the block above the 90000 bytes the reassembly test demands.
    std::mt19937 rng(7);
    const std::size_t row = std::size_t{kImageW} * 4;
    Bytes rgba(row * kImageH);
    for (std::size_t i = 0; i < 8 * row; i += 4) {
        rgba[i] = 200;
        rgba[i + 1] = 100;
        rgba[i + 2] = 50;
        rgba[i + 3] = 255;
    }
    for (std::size_t y = 8; y < static_cast<std::size_t>(kImageH); y++)
        for (std::size_t x = 0; x < row; x++)
            rgba[y * row + x] = y % 2 ? rgba[(y - 1) * row + x] : static_cast<std::uint8_t>(rng());
    return rgba;
}

// The ends of the signed 16-bit range, so that a position read as unsigned or in the wrong byte
// order shows up in the decoded values.
const std::vector<Point> kPoints = {{0, 0}, {-1, -32768}, {32767, 479}};
// A width of 65535 beside a negative position tells apart the unsigned sizes and signed positions
// of one record: read as signed, the width would come out as -1.
const std::vector<Rect> kRects = {{10, 20, 30, 40, {255, 0, 0}}, {-5, -6, 65535, 1, {0, 255, 0}}};
// 32767 is the largest radius that draws no complaint; the bad cases below use 40000 to go past
// the limit.
const std::vector<Rect> kEllipses = {{100, -100, 32767, 5, {1, 2, 3}}};
const std::vector<Rect> kOutlines = {{7, 8, 9, 10, {4, 5, 6}}};
// The two accented letters take two bytes each, so the title is 12 characters but 14 bytes, and a
// length counted in characters would be caught.
const std::string kTitle = "H\xc3\xa9llo, w\xc3\xb6rld";  // UTF-8

// Every key code, then two held keys without a code.
Bytes allKeysReport() {
    // The codes are found by asking keyName about each value, so a key added to the wire library
    // is taken in without a change here. The count of names in NamesEveryKeyAsTheWireLibraryDoes
    // is a literal, though, and has to be raised with it.
    std::vector<std::uint8_t> codes;
    for (int c = 1; c < 256; c++)
        if (keyName(static_cast<std::uint8_t>(c))) codes.push_back(static_cast<std::uint8_t>(c));
    codes.push_back(KEY_NONE);
    codes.push_back(KEY_NONE);
    return keyboardReport(codes);
}

Bytes rampSamples() {
    // The values wrap at 256, so sample 256 is 0 again and the last one, 999, is 231. A sample
    // that is lost or moved at a segment boundary shifts the ramp and changes the hex text.
    Bytes samples(1000);
    for (std::size_t i = 0; i < samples.size(); i++) samples[i] = static_cast<std::uint8_t>(i);
    return samples;
}

// A whole session, on the given server port: handshake, every packet in
// segments of many sizes, requests and their replies, then both sides close.
void writeSession(const std::string& path, std::uint16_t port, bool withHandshake = true) {
    // The order of the sends below is the expected result of several tests: kSessionTypes, the
    // value lists and the reply lists follow it one for one. Adding, moving or removing a packet
    // here means changing those as well. Without the handshake the stream starts with a packet,
    // leaving the dissector only the port to go by.
    PcapWriter w(path);
    auto c = w.connect(40000, port);
    if (withHandshake) {
        c.send(kClient, greeting());
        c.sendPieces(kServer, serverHello(800, 600), {3, 2});
    }
    // Many packets in one segment.
    c.send(kServer,
           cat({fillScreen({10, 20, 30}), points(kPoints, {1, 2, 3}), fillRects(kRects), drawRects(kOutlines),
                shapes(PKT_FILL_ELLIPSES, kEllipses), shapes(PKT_DRAW_ELLIPSES, kOutlines)}));
    // Every boundary inside a packet, in segments of 7 bytes.
    Bytes samples = rampSamples();
    // Two batches at the end are empty, so the dissector also meets a count of 0 with no records
    // after it, followed directly by the next message.
    c.send(kServer,
           cat({setWindowSize(1024, 768), setWindowTitle(kTitle), setWindowPosition(65535, 20),
                audio(samples), points({}, {9, 9, 9}), fillRects({})}),
           7);
    // An image over many full segments, starting after another packet and
    // ending before a request.
    c.send(kServer,
           cat({fillScreen({40, 50, 60}), rgbaImage(noiseImage(), -3, 7, kImageW, kImageH), getMouse()}));
    c.send(kClient, mouseReport(10, 300, MOUSE_LEFT));
    // Pipelined requests; the replies cut in odd places.
    c.send(kServer, cat({refresh(), getKeyboard(), getMouse()}));
    // A reply has no length or request number of its own to go by, so it must be framed by what
    // was asked. The three replies take 1, 4 and 5 bytes. The first cut, after 4 bytes, falls
    // inside the keyboard report, and the second, after 9, just before the last byte of the mouse
    // report, its buttons.
    c.sendPieces(kClient,
                 cat({keepAlive(), keyboardReport({KEY_A, KEY_LSHIFT}),
                      mouseReport(-1, 300, MOUSE_LEFT | MOUSE_RIGHT)}),
                 {4, 5});
    c.send(kServer, getKeyboard());
    // The report is two bytes of kind and count followed by one per key: with 99 named keys and
    // two without a code that is 103 bytes, which at 50 a segment makes three segments.
    c.send(kClient, allKeysReport(), 50);
    c.send(kServer, getMouse());
    c.send(kClient, mouseReport(639, -32768, 0xF8));  // X1, X2 and buttons 6 to 8
    c.fin(kServer);
    c.fin(kClient);
}

// The packets of writeSession in the order sent, twenty in all. The server's handshake answer is
// not among them, since it has no packet type.
const std::vector<long> kSessionTypes = {
    PKT_FILL_SCREEN,   PKT_POINTS,          PKT_FILL_RECTS,       PKT_DRAW_RECTS,          PKT_FILL_ELLIPSES,
    PKT_DRAW_ELLIPSES, PKT_SET_WINDOW_SIZE, PKT_SET_WINDOW_TITLE, PKT_SET_WINDOW_POSITION, PKT_AUDIO,
    PKT_POINTS,        PKT_FILL_RECTS,      PKT_FILL_SCREEN,      PKT_LZ4_IMAGE,           PKT_GET_MOUSE,
    PKT_REFRESH,       PKT_GET_KEYBOARD,    PKT_GET_MOUSE,        PKT_GET_KEYBOARD,        PKT_GET_MOUSE,
};

// clang-format off
const std::vector<std::string> kSessionFields = {
    "tcp.stream", "tcp.segment.count", "_ws.expert.message", "_ws.lua.text",
    "vellitor.type", "vellitor.color", "vellitor.count", "vellitor.x", "vellitor.y", "vellitor.w", "vellitor.h",
    "vellitor.greeting", "vellitor.answer", "vellitor.window.width", "vellitor.window.height",
    "vellitor.window.x", "vellitor.window.y", "vellitor.title", "vellitor.title.length",
    "vellitor.audio.length", "vellitor.audio.samples",
    "vellitor.image.csize", "vellitor.image.dsize", "vellitor.image.width", "vellitor.image.height",
    "vellitor.image.decoded", "vellitor.image.pixels",
    "vellitor.reply", "vellitor.keep_alive", "vellitor.key", "vellitor.key.name",
    "vellitor.mouse.x", "vellitor.mouse.y", "vellitor.mouse.sx", "vellitor.mouse.sy", "vellitor.mouse.buttons",
    "vellitor.mouse.left", "vellitor.mouse.right", "vellitor.mouse.x1", "vellitor.mouse.extra",
    "vellitor.request_in", "vellitor.reply_in",
};
// clang-format on

// The session on port 7000, decoded once per test process (CTest runs each
// case in a process of its own, so only what a case reads is decoded).
class DissectorSession : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_TSHARK(); }

    // Written on first use and shared by once() and twice(), so both passes decode the same
    // capture and can be compared frame by frame. The port has to stay at 7000, the one the
    // dissector takes without any preference being set.
    static const std::string& path() {
        static const std::string p = [] {
            std::string file = tempDir() + "/session.pcap";
            writeSession(file, 7000);
            return file;
        }();
        return p;
    }
    // One pass, as tshark reads by default.
    static const Decoded& once() {
        // Running tshark over the session is the costly step, so its result is kept and handed out
        // by reference. The fixture's SetUp has checked by then that tshark is there.
        static const Decoded d = Tshark::fields(path(), kSessionFields);
        return d;
    }
    // Two passes (-2): the second reads what the first stored.
    static const Decoded& twice() {
        static const Decoded d = Tshark::fields(path(), kSessionFields, {"-2"});
        return d;
    }
};

// The dissector's packet table, which its names, lengths and replies come
// from, is the wire library's table written in Lua: checked without tshark.
TEST(Dissector, PacketTableIsTheWireLibrarysTable) {
    std::ifstream in(kScript);
    std::stringstream script;
    script << in.rdbuf();
    const std::string text = script.str(), begin = "-- BEGIN PACKET TABLE\n", end = "-- END PACKET TABLE\n";
    const auto from = text.find(begin), to = text.find(end);
    // Asserted, not merely expected: with a marker missing, the substr at the end would work from
    // npos and either throw or compare unrelated text.
    ASSERT_NE(from, std::string::npos) << kScript;
    ASSERT_NE(to, std::string::npos) << kScript;

    std::string expected = "local packets = {\n";
    for (const PacketInfo& p : PACKETS) {
        char row[256];
        // The row must match the Lua source byte for byte, spaces and hex case included, as the
        // comparison below is one of plain text. The reply is added afterwards because packets
        // without one have no such key in the Lua table.
        std::snprintf(
            row, sizeof(row),
            "    [0x%02X] = { name = \"%s\", fixed = %d, count_at = %d, count_width = %d, record = %d",
            p.type, p.name, p.fixed, p.countAt, p.countWidth, p.recordLen);
        expected += row;
        switch (p.reply) {
        case Reply::None: break;
        case Reply::KeepAlive: expected += ", reply = \"KEEP_ALIVE\""; break;
        case Reply::Keyboard: expected += ", reply = \"keyboard report\""; break;
        case Reply::Mouse: expected += ", reply = \"mouse report\""; break;
        }
        expected += " },\n";
    }
    expected += "}\n";
    // On a mismatch the expected table is part of the failure output, ready to be put between the
    // two markers. The begin marker ends in a newline, so the text compared starts at the first
    // character of the table.
    EXPECT_EQ(text.substr(from + begin.size(), to - from - begin.size()), expected)
        << "copy the table above into " << kScript;
}

TEST_F(DissectorSession, DecodesEveryServerPacketInOrder) {
    const Decoded& d = once();
    EXPECT_EQ(d.numbers("vellitor.type"), kSessionTypes);
    EXPECT_EQ(d.all("vellitor.greeting"), std::vector<std::string>{"VC1"});
    EXPECT_EQ(d.all("vellitor.answer"), std::vector<std::string>{"VS1"});
    // The handshake's size, then PKT_SET_WINDOW_SIZE.
    EXPECT_EQ(d.numbers("vellitor.window.width"), (std::vector<long>{800, 1024}));
    EXPECT_EQ(d.numbers("vellitor.window.height"), (std::vector<long>{600, 768}));
    EXPECT_EQ(d.numbers("vellitor.window.x"), std::vector<long>{65535});
    EXPECT_EQ(d.numbers("vellitor.window.y"), std::vector<long>{20});
    EXPECT_EQ(d.all("vellitor.title"), std::vector<std::string>{kTitle});
    // The length on the wire is in bytes, 14 here, not the 12 characters displayed.
    EXPECT_EQ(d.numbers("vellitor.title.length"), std::vector<long>{static_cast<long>(kTitle.size())});
    EXPECT_EQ(d.numbers("vellitor.audio.length"), std::vector<long>{1000});
    EXPECT_EQ(d.all("vellitor.audio.samples"), std::vector<std::string>{hex(rampSamples())});
    // Screen, points, each shape, the empty points batch, the second screen.
    EXPECT_EQ(d.numbers("vellitor.color"),
              (std::vector<long>{0x0A141E, 0x010203, 0xFF0000, 0x00FF00, 0x040506, 0x010203, 0x040506,
                                 0x090909, 0x28323C}));
    // The two zeros are the empty points batch and the empty rectangle batch. The points batch has
    // one colour for all its points, so it adds 0x090909 to the colours above even when empty;
    // rectangles carry a colour each, so their empty batch adds none.
    EXPECT_EQ(d.numbers("vellitor.count"), (std::vector<long>{3, 2, 1, 1, 1, 0, 0}));
    // Points, shapes and the image, as signed positions.
    EXPECT_EQ(d.numbers("vellitor.x"), (std::vector<long>{0, -1, 32767, 10, -5, 7, 100, 7, -3}));
    EXPECT_EQ(d.numbers("vellitor.y"), (std::vector<long>{0, -32768, 479, 20, -6, 8, -100, 8, 7}));
    // Rect sizes are unsigned.
    EXPECT_EQ(d.numbers("vellitor.w"), (std::vector<long>{30, 65535, 9, 32767, 9}));
    EXPECT_EQ(d.numbers("vellitor.h"), (std::vector<long>{40, 1, 10, 5, 10}));
}

TEST_F(DissectorSession, ReassemblesTheImageOverManySegments) {
    const Decoded& d = once();
    Bytes packet = rgbaImage(noiseImage(), -3, 7, kImageW, kImageH);
    // 17 is the size of the image header: the type byte, two 4-byte sizes and four 2-byte values
    // for position and dimensions. What follows it is the LZ4 block.
    long csize = static_cast<long>(packet.size()) - 17;
    ASSERT_GT(csize, 90000);
    EXPECT_EQ(d.numbers("vellitor.image.csize"), std::vector<long>{csize});
    EXPECT_EQ(d.numbers("vellitor.image.dsize"), std::vector<long>{kImageW * kImageH * 4});
    EXPECT_EQ(d.numbers("vellitor.image.width"), std::vector<long>{kImageW});
    EXPECT_EQ(d.numbers("vellitor.image.height"), std::vector<long>{kImageH});
    // The dissector's own LZ4 decoder gets every pixel back.
    EXPECT_EQ(d.numbers("vellitor.image.decoded"), std::vector<long>{kImageW * kImageH * 4});
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both values on a mismatch, and
    // each is 200704 bytes written as 401408 hex digits.
    EXPECT_TRUE(d.all("vellitor.image.pixels") == std::vector<std::string>{hex(noiseImage())})
        << "pixels differ";
    // Its packet came from as many segments as its bytes fill, plus the
    // one of the screen fill before it.
    std::vector<long> segments = d.numbers("tcp.segment.count");
    ASSERT_FALSE(segments.empty());
    // A full segment carries 1448 bytes, and adding 1447 before dividing rounds up: 101360 bytes
    // fill 70 segments exactly and 101361 need 71. The 4 is the screen fill in front of the image,
    // a type byte and three colour bytes, which shares its first segment.
    long expected = static_cast<long>((4 + packet.size() + 1447) / 1448);
    EXPECT_TRUE(std::find(segments.begin(), segments.end(), expected) != segments.end())
        << "no reassembly of " << expected << " segments";
}

TEST_F(DissectorSession, RepliesFollowTheirRequests) {
    const Decoded& d = once();
    EXPECT_EQ(d.all("vellitor.reply"),
              (std::vector<std::string>{"mouse report", "KEEP_ALIVE", "keyboard report", "mouse report",
                                        "keyboard report", "mouse report"}));
    EXPECT_EQ(d.numbers("vellitor.keep_alive"), std::vector<long>{1});
    // The mouse reports: unsigned as on the wire, and signed.
    EXPECT_EQ(d.numbers("vellitor.mouse.x"), (std::vector<long>{10, 65535, 639}));
    EXPECT_EQ(d.numbers("vellitor.mouse.sx"), (std::vector<long>{10, -1, 639}));
    EXPECT_EQ(d.numbers("vellitor.mouse.y"), (std::vector<long>{300, 300, 32768}));
    EXPECT_EQ(d.numbers("vellitor.mouse.sy"), (std::vector<long>{300, 300, -32768}));
    // The second report has left (bit 0) and right (bit 2) set, 1 + 4 = 5. The third has bits 3 to
    // 7, so x1 is set and the three highest buttons, taken together as one number, give 7.
    EXPECT_EQ(d.numbers("vellitor.mouse.buttons"), (std::vector<long>{0x01, 0x05, 0xF8}));
    EXPECT_EQ(d.numbers("vellitor.mouse.left"), (std::vector<long>{1, 1, 0}));
    EXPECT_EQ(d.numbers("vellitor.mouse.right"), (std::vector<long>{0, 1, 0}));
    EXPECT_EQ(d.numbers("vellitor.mouse.x1"), (std::vector<long>{0, 0, 1}));
    EXPECT_EQ(d.numbers("vellitor.mouse.extra"), (std::vector<long>{0, 0, 7}));

    // Each reply points at a request of its kind, in the order they were sent.
    std::vector<long> requests = d.numbers("vellitor.request_in");
    // The six kinds below are indexed by the position of the reply, so a different number of
    // replies must stop the test here.
    ASSERT_EQ(requests.size(), 6u);
    const long kinds[] = {PKT_GET_MOUSE, PKT_REFRESH,      PKT_GET_KEYBOARD,
                          PKT_GET_MOUSE, PKT_GET_KEYBOARD, PKT_GET_MOUSE};
    for (std::size_t i = 0; i < requests.size(); i++) {
        // One frame can hold several packets, so the kind wanted has to be among the types of the
        // frame pointed at; it need not be the only one.
        std::vector<long> types = Decoded::toNumbers(d.inFrame(requests[i], "vellitor.type"));
        EXPECT_TRUE(std::find(types.begin(), types.end(), kinds[i]) != types.end())
            << "reply " << i << " points at frame " << requests[i];
        // Equal frame numbers are allowed because the pipelined refresh, keyboard and mouse
        // requests travel in one segment, so three replies point at the same frame.
        if (i > 0) {
            EXPECT_GE(requests[i], requests[i - 1]);
        }
    }
}

TEST_F(DissectorSession, NamesEveryKeyAsTheWireLibraryDoes) {
    // The expected lists start with the two keys of the session's first keyboard report, then take
    // the second report from index 2, past its kind and count bytes. A held key without a code
    // gives a key value but no name, which is why the list of codes ends up two longer than the
    // list of names.
    const Decoded& d = once();
    Bytes all = allKeysReport();
    std::vector<long> codes = {KEY_A, KEY_LSHIFT};
    std::vector<std::string> names = {"A", "Left Shift"};
    for (std::size_t i = 2; i < all.size(); i++) {
        codes.push_back(all[i]);
        if (all[i] != KEY_NONE) names.push_back(keyName(all[i]));
    }
    EXPECT_EQ(d.numbers("vellitor.key"), codes);
    EXPECT_EQ(d.all("vellitor.key.name"), names);
    EXPECT_EQ(names.size(), 2u + 99u);
}

TEST_F(DissectorSession, WellFormedSessionRaisesNoExpertInfo) {
    const Decoded& d = once();
    // Three places where trouble would show: expert messages on a packet, the text Wireshark adds
    // to the tree for a Lua error, and tshark's standard error. The last also catches a script
    // that failed to load, in which case the tree would simply lack the protocol.
    EXPECT_EQ(unexpectedExperts(d.all("_ws.expert.message")), std::vector<std::string>{});
    EXPECT_TRUE(d.all("_ws.lua.text").empty());
    EXPECT_EQ(d.error.find("Lua"), std::string::npos) << d.error;
}

TEST_F(DissectorSession, SecondPassDecodesAsTheFirst) {
    // The row counts are compared first, since the field lists are gathered across frames and
    // wouldn't show where one run has a frame more.
    ASSERT_EQ(once().rows.size(), twice().rows.size());
    for (const std::string& field : kSessionFields) {
        if (field == "vellitor.reply_in") continue;  // known only once the reply was seen
        EXPECT_EQ(once().all(field), twice().all(field)) << field;
    }
    // With two passes each request also points forward at its reply.
    std::vector<long> replies = twice().numbers("vellitor.reply_in");
    ASSERT_EQ(replies.size(), 6u);
    std::vector<long> requests = twice().numbers("vellitor.request_in");
    ASSERT_EQ(requests.size(), 6u);
    // Index i means the same exchange in both lists: reply_in is listed in the order of the
    // requests and request_in in the order of the replies, and replies are sent in the order they
    // were asked for. A reply comes later in the capture, so its frame number must be the higher
    // one.
    for (std::size_t i = 0; i < replies.size(); i++) {
        EXPECT_GT(replies[i], requests[i]);
        EXPECT_FALSE(twice().inFrame(replies[i], "vellitor.reply").empty())
            << "frame " << replies[i] << " holds no reply";
    }
}

TEST_F(DissectorSession, VerboseTreeNamesPacketsAndKeys) {
    // Looks for labels as a user would see them, since the field tests check values but not the
    // wording or the numbering of records. Records count from 0, so "Rectangle 1" is the second of
    // kRects.
    std::string v = Tshark::verbose(path());
    for (const char* text :
         {"Vellitor, PKT_FILL_RECTS 2", "Rectangle 1: (-5, -6), 65535 x 1, #00ff00",
          "Ellipse 0: centre (100, -100), radii 32767, 5, #010203", "Point 1: (-1, -32768)",
          "Vellitor, keyboard report A+Left Shift", "Vellitor, mouse report (-1, 300) Left+Right",
          "Vellitor, handshake answer, window 800x600", "Key: Keypad Enter (0xa8)"})
        EXPECT_NE(v.find(text), std::string::npos) << text;
    EXPECT_EQ(v.find("Lua Error"), std::string::npos);
}

// The port preference and the heuristic --------------------------------------

TEST(Dissector, HeuristicFindsTheHandshakeOnAnyPort) {
    REQUIRE_TSHARK();
    std::string path = tempDir() + "/heuristic.pcap";
    {
        // The inner block ends the writer's life before tshark is started, so the capture isn't
        // read while it is still being written.
        PcapWriter w(path);
        // Stream 0: a whole session on a port of no one's.
        // Stream 1: the same bytes mid-stream are no handshake.
        // Stream 2: traffic that only looks alike.
        auto a = w.connect(40001, 45123);
        a.send(kClient, greeting());
        a.send(kServer, cat({serverHello(320, 200), fillScreen({1, 1, 1}), getMouse()}));
        // A mouse report written out by hand: x 5 and y 6 as two bytes each, low byte first, then
        // no buttons. It should decode only if the heuristic kept both directions of the stream
        // after the handshake.
        a.send(kClient, {0x05, 0x00, 0x06, 0x00, 0x00});
        auto b = w.connect(40002, 45124);
        // These bytes come first, so the greeting behind them is not at the start of the client's
        // stream, and the heuristic must leave the whole connection alone even though a correct
        // answer follows.
        b.send(kClient, {'G', 'E', 'T'});
        b.send(kClient, greeting());
        b.send(kServer, serverHello(320, 200));
        auto c = w.connect(40003, 45125);
        // Differs from a real greeting in the last character alone, so matching two of the three
        // bytes would be caught.
        c.send(kClient, {'V', 'C', '2'});
        c.send(kServer, {'V', 'S', '2', 1, 2, 3, 4});
        a.fin(kServer);
    }
    Decoded d = Tshark::fields(path, {"tcp.stream", "vellitor.type", "vellitor.window.width",
                                      "vellitor.reply", "vellitor.mouse.x", "vellitor.greeting"});
    EXPECT_EQ(d.inStream("vellitor.greeting", 0), std::vector<std::string>{"VC1"});
    EXPECT_EQ(d.inStream("vellitor.window.width", 0), std::vector<std::string>{"320"});
    // The screen fill and the mouse request; the handshake answer in the same segment is not a
    // packet.
    EXPECT_EQ(d.inStream("vellitor.type", 0).size(), 2u);
    EXPECT_EQ(d.inStream("vellitor.reply", 0), std::vector<std::string>{"mouse report"});
    EXPECT_EQ(d.inStream("vellitor.mouse.x", 0), std::vector<std::string>{"5"});
    for (int stream : {1, 2}) {
        EXPECT_TRUE(d.inStream("vellitor.greeting", stream).empty()) << stream;
        EXPECT_TRUE(d.inStream("vellitor.type", stream).empty()) << stream;
    }
}

TEST(Dissector, PortPreferenceDecodesSessionsWithoutTheirHandshake) {
    REQUIRE_TSHARK();
    std::string path = tempDir() + "/port.pcap";
    writeSession(path, 7100, false);
    // The run without the preference shows that neither the port nor the heuristic claims this
    // capture. Without it, the second run would not prove that the preference made the difference.
    Decoded plain = Tshark::fields(path, {"vellitor.type"});
    EXPECT_TRUE(plain.all("vellitor.type").empty()) << "port 7100 is no one's by default";
    Decoded set = Tshark::fields(path, {"vellitor.type", "vellitor.reply", "_ws.expert.message"},
                                 {"-o", "vellitor.port:7100"});
    EXPECT_EQ(set.numbers("vellitor.type"), kSessionTypes);
    EXPECT_EQ(set.all("vellitor.reply").size(), 6u);
    EXPECT_EQ(unexpectedExperts(set.all("_ws.expert.message")), std::vector<std::string>{});
}

TEST(Dissector, DefaultPortDecodesWithoutTheHandshake) {
    REQUIRE_TSHARK();
    std::string path = tempDir() + "/midstream.pcap";
    // The same handshake-free stream as the preference test, but on 7000 and with no option given,
    // so what is checked is the port the dissector registers by itself.
    writeSession(path, 7000, false);
    Decoded d = Tshark::fields(path, {"vellitor.type"});
    EXPECT_EQ(d.numbers("vellitor.type"), kSessionTypes);
}

// Bad values ------------------------------------------------------------------

// Each case is a connection of its own: the greeting, the server's bytes, the
// client's, then a well-formed marker that must still decode after them: a
// screen fill of colour #0badf0 from the server (when it framed its bytes),
// a mouse report at x 4242 from the client (unless its stream cannot be
// framed any more).
struct BadCase {
    const char* name;
    Bytes server;         // from the answer on
    Bytes client;         // after the greeting, once the server's bytes are out
    const char* message;  // part of the expected expert message
    // What can still be checked after the fault. InStep: the markers must decode. ClientLost: the
    // client's bytes can't be framed any more, so nothing from it may appear. ClosedInside: the
    // server closes in the middle of a message, so no marker is sent.
    enum { InStep, ClientLost, ClosedInside } after = InStep;
};

const Color kMarker = {0x0B, 0xAD, 0xF0};
Bytes marker() { return fillScreen(kMarker); }
Bytes hello(const Bytes& packets) { return cat({serverHello(64, 64), packets}); }
const Bytes kMouseMarker = mouseReport(4242, 0, 0);

// A case that stays in step and has no client bytes must end its server bytes with marker(),
// because the test reads the last colour of the stream. A case with client bytes puts the request
// they answer into the server bytes, or leaves it out on purpose. The image cases work from a good
// block: 64 bytes suit 4 x 4 pixels, but room for 32 is too little, and 8 x 8 pixels would need
// 256.
std::vector<BadCase> badCases() {
    Bytes block = lz4Compress(Bytes(64, 0x55));
    Bytes garbage = {0xF0, 0x01, 0x02};  // 15 and more literals promised, 2 there
    Bytes title = setWindowTitle(std::string(200, 't'));
    // The whole packet is 202 bytes, a type, a length byte and 200 characters, and its length byte
    // still promises them all, hence "12 of 202 bytes came" in the expected message.
    title.resize(12);
    const Bytes none;
    // clang-format off
    return {
        {"unknown type", hello(cat({{0x08}, marker()})), none, "Unknown packet type: 0x08"},
        {"unknown type 0xff", hello(cat({{0xFF}, marker()})), none, "Unknown packet type: 0xff"},
        {"image width 0", hello(cat({lz4Image(block, 64, 0, 0, 0, 4), marker()})), none, "Image of 0 x 4 pixels"},
        {"image height negative", hello(cat({lz4Image(block, 64, 0, 0, 4, -4), marker()})), none,
         "Image of 4 x -4 pixels"},
        {"image compressed size 0", hello(cat({lz4ImageHeader(0, 64, 0, 0, 4, 4), marker()})), none,
         "Compressed size 0"},
        {"image decompressed size 0", hello(cat({lz4Image(block, 0, 0, 0, 4, 4), marker()})), none,
         "Decompressed size 0"},
        {"broken LZ4 block", hello(cat({lz4Image(garbage, 64, 0, 0, 4, 4), marker()})), none, "LZ4 block"},
        {"block longer than the decompressed size", hello(cat({lz4Image(block, 32, 0, 0, 4, 4), marker()})), none,
         "more than the decompressed size"},
        {"block ending in a match", hello(cat({lz4Image({0x10, 'a', 0x01, 0x00}, 64, 0, 0, 4, 4), marker()})), none,
         "does not end with its last literals"},
        {"block too short for the image", hello(cat({lz4Image(block, 64, 0, 0, 8, 8), marker()})), none,
         "fewer than 8 x 8 x 4"},
        {"image byte count of 2^31", hello(lz4ImageHeader(0x80000000u, 64, 0, 0, 4, 4)), none, "2^31 or more",
         BadCase::ClosedInside},
        {"ellipse radius 40000", hello(cat({shapes(PKT_FILL_ELLIPSES, {{0, 0, 40000, 1, {}}}), marker()})), none,
         "radius of 32768"},
        {"window size 0", hello(cat({setWindowSize(0, 10), marker()})), none, "Window size of 0"},
        {"handshake window size 0", cat({serverHello(0, 10), marker()}), none, "makes that side 1 pixel"},
        {"greeting sent back", cat({greeting(), marker()}), none, "answer is not VS1"},
        {"keyboard code outside the key space", hello(getKeyboard()), {KEYBOARD_REPORT, 2, KEY_A, 0xAF},
         "0xaf is outside the key-code space"},
        {"keyboard code twice", hello(getKeyboard()), {KEYBOARD_REPORT, 2, KEY_A, KEY_A}, "reported twice"},
        {"keyboard count above 253", hello(getKeyboard()), cat({{KEYBOARD_REPORT, 254}, Bytes(254, 0)}),
         "254 keys"},
        {"keyboard kind byte", hello(getKeyboard()), {0x04, 1, KEY_A}, "kind 0x04", BadCase::ClientLost},
        {"KEEP_ALIVE byte", hello(refresh()), {0x02}, "is 0x02, not KEEP_ALIVE"},
        {"client bytes nobody asked for", hello(none), {0x01, 0x02}, "without a request"},
        {"title cut by the end of the connection", hello(title), none, "PKT_SET_WINDOW_TITLE: 12 of 202 bytes came",
         BadCase::ClosedInside},
        {"image cut by the end of the connection", hello(lz4ImageHeader(5000, 64, 0, 0, 4, 4)), none,
         "PKT_LZ4_IMAGE: 17 of 5017 bytes came", BadCase::ClosedInside},
        {"answer cut by the end of the connection", {'V', 'S', '1', 0x40}, none, "handshake answer: 4 of 7 bytes came",
         BadCase::ClosedInside},
    };
    // clang-format on
}

TEST(Dissector, FlagsBadValuesAndStaysInStep) {
    REQUIRE_TSHARK();
    std::vector<BadCase> cases = badCases();
    std::string path = tempDir() + "/malformed.pcap";
    {
        PcapWriter w(path);
        for (std::size_t i = 0; i < cases.size(); i++) {
            const BadCase& bc = cases[i];
            // One connection per case, opened in the order of the list, so tshark's stream number
            // is the index of the case; the checks below depend on that. The client port differs
            // each time to keep the connections apart.
            auto c = w.connect(static_cast<std::uint16_t>(41000 + i), 7000);
            c.send(kClient, greeting());
            // Segments of 5 bytes split most of these messages, so the faults are also met in
            // reassembled data and not just in whole segments.
            c.send(kServer, bc.server, 5);
            if (bc.after == BadCase::ClosedInside) {
                c.fin(kServer);
                continue;
            }
            if (!bc.client.empty()) c.send(kClient, bc.client, 3);
            // The request goes out after the bad bytes, so the mouse report is the reply now due.
            // If the dissector had taken too many or too few bytes for the bad reply, the 5 bytes
            // of the marker would be cut wrongly and 4242 would not come out.
            c.send(kServer, getMouse());
            c.send(kClient, kMouseMarker);
            c.fin(kServer);
        }
    }
    Decoded d = Tshark::fields(path, {"tcp.stream", "_ws.expert.message", "vellitor.color",
                                      "vellitor.mouse.x", "vellitor.key", "vellitor.type", "_ws.lua.text"});
    for (std::size_t i = 0; i < cases.size(); i++) {
        const BadCase& bc = cases[i];
        SCOPED_TRACE(bc.name);
        int stream = static_cast<int>(i);
        std::vector<std::string> messages = unexpectedExperts(d.inStream("_ws.expert.message", stream));
        bool flagged = false;
        std::string seen;
        for (const std::string& m : messages) {
            // One matching message is enough; a fault may raise others beside it. All are
            // collected, so a failure shows what was reported in place of the expected text.
            flagged = flagged || m.find(bc.message) != std::string::npos;
            seen += "\n  " + m;
        }
        EXPECT_TRUE(flagged) << "expected \"" << bc.message << "\" among:" << seen;
        if (bc.after == BadCase::ClosedInside) continue;
        if (bc.client.empty()) {
            // The marker is the last colour sent in the stream, so earlier ones, such as that of
            // the ellipse with the bad radius, don't disturb the check.
            std::vector<std::string> colors = d.inStream("vellitor.color", stream);
            ASSERT_FALSE(colors.empty()) << "the packet after it was not decoded";
            EXPECT_EQ(Decoded::toNumbers({colors.back()}), std::vector<long>{0x0BADF0})
                << "the packet after it was not decoded";
        }
        std::vector<std::string> mouse = d.inStream("vellitor.mouse.x", stream);
        // After a wrong kind byte the length of the report is unknown. Showing nothing is the
        // required result, as any key or position read from there would be a guess.
        if (bc.after == BadCase::ClientLost) {
            EXPECT_TRUE(mouse.empty()) << "client bytes decoded after a reply that cannot be framed";
            EXPECT_TRUE(d.inStream("vellitor.key", stream).empty())
                << "key codes read from a report of a wrong kind";
        } else {
            EXPECT_EQ(mouse, std::vector<std::string>{"4242"});
        }
    }
    EXPECT_TRUE(d.all("_ws.lua.text").empty());
    EXPECT_EQ(d.error.find("Lua"), std::string::npos) << d.error;
}

// A hand-made LZ4 block: sequences of literals and a match, then the last
// literals. Such blocks break the rules for a block's end that a compressor
// keeps, where a plain reading of the format and liblz4 part ways.
class BlockBuilder {
public:
    explicit BlockBuilder(std::mt19937& rng) : rng_(rng) {}
    // Adds literals and then a match, in LZ4's order: token, extra literal lengths, literals,
    // distance with the low byte first, extra match lengths. The format stores the match length
    // less 4, so match must be at least 4, and dist must fit in two bytes. With 3 literals,
    // distance 1 and match 20, the token is 0x3F, one extra byte of 1 follows the distance, and
    // the output grows by 23.
    BlockBuilder& sequence(std::size_t literals, std::size_t dist, std::size_t match) {
        token(literals, match - 4);
        lits(literals);
        b_.push_back(static_cast<std::uint8_t>(dist));
        b_.push_back(static_cast<std::uint8_t>(dist >> 8));
        extra(match - 4);
        out_ += literals + match;
        return *this;
    }
    // Ends the block with a sequence that has literals but no distance or match, as the format
    // prescribes. Zero literals are allowed here, which gives a single token byte. decoded()
    // includes these literals only after this call.
    Bytes last(std::size_t literals) {
        token(literals, 0);
        lits(literals);
        out_ += literals;
        return b_;
    }
    std::size_t decoded() const { return out_; }

private:
    void token(std::size_t lit, std::size_t match) {
        // Each half of the token holds up to 15, and 15 means that more length bytes follow. Those
        // of the literals come right after the token, so they are written here; those of the match
        // belong after the distance, so sequence() writes them.
        b_.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(lit, 15) << 4 |
                                               std::min<std::size_t>(match, 15)));
        extra(lit);
    }
    void extra(std::size_t n) {
        // Below 15 the token says it all. From 15 on a closing byte below 255 is required, even if
        // it is 0: a length of 15 adds the byte 0, 270 adds 255 and 0, and 300 adds 255 and 30.
        if (n < 15) return;
        for (n -= 15; n >= 255; n -= 255) b_.push_back(255);
        b_.push_back(static_cast<std::uint8_t>(n));
    }
    void lits(std::size_t n) {
        for (std::size_t i = 0; i < n; i++) b_.push_back(static_cast<std::uint8_t>(rng_()));
    }
    std::mt19937& rng_;
    Bytes b_;
    std::size_t out_ = 0;
};

// The dissector's LZ4 check against liblz4 itself, which the client decodes
// with: damaged and cut blocks of a compressor, hand-made blocks, and room
// for the output too small, just enough or more. Each block is one image at
// x = its index. The dissector must accept exactly the blocks
// LZ4_decompress_safe accepts, and find the same decoded length.
TEST(Dissector, JudgesLz4BlocksAsLiblz4Does) {
    REQUIRE_TSHARK();
    std::mt19937 rng(11);
    Bytes raw(300);
    // Each stretch of 40 bytes is 20 of a repeating pattern and 20 of noise, so the compressed
    // block contains matches as well as literals for the damage to hit.
    for (std::size_t i = 0; i < raw.size(); i++)
        raw[i] = static_cast<std::uint8_t>(i % 40 < 20 ? i % 7 : rng());
    const Bytes good = lz4Compress(raw);
    struct Block {
        Bytes block;
        std::uint32_t room;
    };
    std::vector<Block> blocks;
    for (int i = 0; i < 300; i++) {
        Bytes b = good;
        // A quarter each: one byte overwritten, the end cut off, one bit flipped, and undamaged.
        // The cut leaves at least one byte and drops at least one. For the undamaged blocks the
        // verdict depends on the room alone.
        switch (i % 4) {
        case 0: b[rng() % b.size()] = static_cast<std::uint8_t>(rng()); break;
        case 1: b.resize(1 + rng() % (b.size() - 1)); break;
        case 2: b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        default: break;
        }
        const std::uint32_t rooms[] = {300, 299, 295, 288, 310};
        // Two times in three the room is close to the 300 bytes the block decodes to, otherwise
        // anything from 1 to 320.
        blocks.push_back({b, rng() % 3 ? rooms[rng() % 5] : 1 + static_cast<std::uint32_t>(rng() % 320)});
    }
    for (int i = 0; i < 3000; i++) {
        BlockBuilder bb(rng);
        for (int s = 1 + static_cast<int>(rng() % 3); s > 0; s--) {
            std::size_t lit = rng() % 20;
            // The bytes a match may refer back to: what is already decoded plus the literals just
            // before it. Drawing the distance from 1 to this number keeps it inside the output, so
            // what is tested is the end of the block and not bad distances.
            std::size_t have = bb.decoded() + lit;
            // At the start of a block with no literals there is nothing to copy, and the remainder
            // by zero below would be undefined, so one literal is forced in.
            if (have == 0) lit = have = 1;
            bb.sequence(lit, 1 + rng() % have, 4 + rng() % 24);
        }
        Bytes b = bb.last(rng() % 9);
        // Mostly room for the output and a few bytes, where the rules for a block's end bite.
        std::uint32_t room =
            static_cast<std::uint32_t>(bb.decoded() + (rng() % 4 ? rng() % 8 : rng() % 40)) - 2;
        // For a block that decodes to 30 bytes the room is 28 to 35 three times in four, and 28 to
        // 67 otherwise, so some outputs are a byte or two short of fitting.
        blocks.push_back({b, std::max<std::uint32_t>(room, 1)});
    }
    std::string path = tempDir() + "/lz4.pcap";
    {
        PcapWriter w(path);
        auto c = w.connect(43000, 7000);
        c.send(kClient, greeting());
        c.send(kServer, serverHello(64, 64));
        // x serves as the block's number, which works because the 3300 indexes fit a signed 16-bit
        // position. One send per image keeps each in a frame of its own, as the reading loop
        // requires.
        for (std::size_t i = 0; i < blocks.size(); i++)
            c.send(kServer,
                   lz4Image(blocks[i].block, blocks[i].room, static_cast<std::int16_t>(i), 0, 5, 15));
    }
    Decoded d = Tshark::fields(path, {"vellitor.x", "vellitor.image.decoded"});
    std::map<long, long> judged;  // image -> decoded length, -1 for refused
    for (std::size_t f = 1; f <= d.rows.size(); f++) {
        std::vector<long> x = Decoded::toNumbers(d.inFrame(static_cast<long>(f), "vellitor.x"));
        std::vector<long> n = Decoded::toNumbers(d.inFrame(static_cast<long>(f), "vellitor.image.decoded"));
        // An image without a decoded length was refused by the dissector. A frame with two images
        // would be skipped here, and the count check below would then fail instead of a verdict
        // going to the wrong block.
        if (x.size() == 1) judged[x[0]] = n.empty() ? -1 : n[0];
    }
    ASSERT_EQ(judged.size(), blocks.size());
    int refused = 0;
    for (std::size_t i = 0; i < blocks.size(); i++) {
        const Block& b = blocks[i];
        std::vector<char> out(b.room);
        int r = LZ4_decompress_safe(reinterpret_cast<const char*>(b.block.data()), out.data(),
                                    static_cast<int>(b.block.size()), static_cast<int>(b.room));
        // liblz4 returns the decoded length, or a negative number when it refuses the block. A
        // result of 0 bytes is counted with the refusals, as there is no image in it.
        long expected = r > 0 ? r : -1;
        refused += expected < 0;
        EXPECT_EQ(judged[static_cast<long>(i)], expected)
            << "block " << i << " of " << b.block.size() << " bytes, room " << b.room << " " << hex(b.block);
    }
    // Both verdicts are well represented.
    EXPECT_GT(refused, 100);
    // Of the 3300 blocks more than 100 must be refused and more than 100 accepted; otherwise a
    // dissector that gave one answer to everything could nearly pass.
    EXPECT_LT(refused, 3200);
}

TEST(Dissector, WithoutTcpReassemblyStopsAtTheFirstSplitMessage) {
    REQUIRE_TSHARK();
    std::string path = tempDir() + "/noreassembly.pcap";
    {
        PcapWriter w(path);
        auto c = w.connect(44000, 7000);
        c.send(kClient, greeting());
        c.send(kServer,
               cat({serverHello(64, 64), fillScreen({1, 2, 3}), points(kPoints, {4, 5, 6}), refresh()}));
        c.send(kClient, keepAlive());
        // The title packet is 16 bytes, so segments of 6 cut it. The marker and the mouse request
        // come after it in the stream, where the dissector has lost the packet boundaries.
        c.send(kServer, cat({setWindowTitle(kTitle), marker(), getMouse()}), 6);
        c.send(kClient, kMouseMarker);
        c.fin(kServer);
    }
    Decoded d = Tshark::fields(path, {"vellitor.type", "vellitor.reply", "_ws.expert.message"},
                               {"-o", "tcp.desegment_tcp_streams:FALSE"});
    // The server's packets up to the split title; the client's replies, whole, all.
    EXPECT_EQ(d.numbers("vellitor.type"), (std::vector<long>{PKT_FILL_SCREEN, PKT_POINTS, PKT_REFRESH}));
    // The mouse report is absent because the request it answers lies behind the split title and
    // was not read.
    EXPECT_EQ(d.all("vellitor.reply"), std::vector<std::string>{"KEEP_ALIVE"});
    std::vector<std::string> messages = unexpectedExperts(d.all("_ws.expert.message"));
    ASSERT_FALSE(messages.empty());
    EXPECT_NE(messages[0].find("PKT_SET_WINDOW_TITLE is split across segments and TCP reassembly is off"),
              std::string::npos)
        << messages[0];
    // Going on at the start of the next segment would take the middle of the title for a packet
    // type, so no such message may appear.
    for (const std::string& m : messages) EXPECT_EQ(m.find("Unknown packet type"), std::string::npos) << m;
}

TEST(Dissector, LargeBodiesBeyondTheReassemblyLimitAreSkippedInStep) {
    REQUIRE_TSHARK();
    std::string path = tempDir() + "/limit.pcap";
    {
        PcapWriter w(path);
        auto c = w.connect(42000, 7000);
        c.send(kClient, greeting());
        Bytes samples(50000, 0x80);
        Bytes cut = audio(samples);
        // A chunk is 5 bytes of header and 50000 samples. With 1000 taken off, 49005 of its 50005
        // bytes are sent, and its header still announces the full length.
        cut.resize(cut.size() - 1000);
        c.send(kServer, cat({serverHello(64, 64), audio(samples), marker(), cut}));
        c.fin(kServer);
    }
    Decoded d = Tshark::fields(
        path, {"vellitor.type", "vellitor.audio.length", "vellitor.color", "_ws.expert.message"},
        {"-o", "vellitor.reassembly_limit:10000"});
    // Both chunks are over the limit of 10000 set above, yet their types are still reported: the
    // header is decoded and the body passed over. The screen fill between them is found only if
    // exactly the announced number of bytes was skipped.
    EXPECT_EQ(d.numbers("vellitor.type"), (std::vector<long>{PKT_AUDIO, PKT_FILL_SCREEN, PKT_AUDIO}));
    EXPECT_EQ(d.numbers("vellitor.color"), std::vector<long>{0x0BADF0});
    std::vector<std::string> messages = d.all("_ws.expert.message");
    auto has = [&](const std::string& s) {
        return std::any_of(messages.begin(), messages.end(),
                           [&](const std::string& m) { return m.find(s) != std::string::npos; });
    };
    EXPECT_TRUE(has("not reassembled"));
    // The second chunk is cut by the close.
    EXPECT_TRUE(has("PKT_AUDIO: 49005 of 50005 bytes came"));
}

}  // namespace
