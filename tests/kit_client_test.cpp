// The fake client (kit/fake_client.h): its two socket-free layers, the
// stream that frames the server's bytes however they are split, passing over
// the payloads it does not keep, and the answers with their key script; then
// the whole client on a socket.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "kit/fake_client.h"
#include "kit/net.h"
#include "vellitor/decode.h"
#include "vellitor/encode.h"

namespace {

namespace proto = vellitor::protocol;
using proto::Bytes;

// Tests the fake client from the inside out. Raw server bytes go into a kit::ClientStream, which
// takes the handshake and then calls back with type, size and a data pointer for the packets
// behind it; the callbacks collect these as Seen records to compare with a fixed list.
// kit::Answers is driven directly, turning request types into reply bytes while its key script
// advances with the keyboard requests. The last test joins both in a kit::FakeClient on a loopback
// socket, with the test playing the server and waiting with time-outs.
struct Seen {
    std::uint8_t type;
    // Counts the whole packet, type byte included, so a bare request has size 1.
    std::size_t size;
    Bytes whole;  // empty when passed over
    // EXPECT_EQ on vectors of Seen compares element by element through this.
    bool operator==(const Seen& o) const { return type == o.type && size == o.size && whole == o.whole; }
};

// A handshake answer, then a title, an audio chunk (long, not kept), a
// clear colour, and the three requests.
Bytes sample() {
    // The hello is part of the stream but yields no packet, so these seven messages give six
    // entries in expected().
    return proto::concat({proto::serverHello(64, 48), proto::setWindowTitle("Meteor"),
                          proto::audio(Bytes(5000, 7)), proto::fillScreen({1, 2, 3}), proto::getKeyboard(),
                          proto::getMouse(), proto::refresh()});
}

std::vector<Seen> expected() {
    // The title is 2 bytes of header and 6 letters, the audio 5 bytes of header and 5000 of
    // payload. An empty last field means the callback gets a null pointer: by default that is so
    // for the audio and for the three requests, whose type says it all.
    return {{proto::PKT_SET_WINDOW_TITLE, 8, proto::setWindowTitle("Meteor")},
            {proto::PKT_AUDIO, 5005, {}},
            {proto::PKT_FILL_SCREEN, 4, proto::fillScreen({1, 2, 3})},
            {proto::PKT_GET_KEYBOARD, 1, {}},
            {proto::PKT_GET_MOUSE, 1, {}},
            {proto::PKT_REFRESH, 1, {}}};
}

// Feeds `bytes` in pieces of `piece` bytes; what came out.
std::vector<Seen> feedInPieces(const Bytes& bytes, std::size_t piece, bool* handshaken) {
    // One stream serves all the pieces, since it has to carry a half-read packet from one feed to
    // the next.
    kit::ClientStream stream;
    std::vector<Seen> seen;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        // The last piece is shorter when the length is no multiple of `piece`; without the min the
        // feed would read past the end of the bytes.
        const std::size_t n = std::min(piece, bytes.size() - at);
        EXPECT_TRUE(stream.feed(bytes.data() + at, n, [&](std::uint8_t t, std::size_t size, const std::uint8_t* w) {
            // The bytes are copied out during the callback, so the records do not depend on how
            // long the stream keeps its buffer.
            seen.push_back({t, size, w ? Bytes(w, w + size) : Bytes()});
        }));
    }
    *handshaken = stream.handshaken();
    return seen;
}

TEST(KitClientStream, SamePacketsHoweverTheBytesAreSplit) {
    const Bytes bytes = sample();
    // One byte at a time cuts inside every header, 4096 is still less than the 5005-byte audio
    // packet, and the full length delivers everything in a single feed.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{100},
                              std::size_t{4096}, bytes.size()}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        bool handshaken = false;
        // This call also fills `handshaken`, so the check on it has to come after.
        EXPECT_EQ(feedInPieces(bytes, piece, &handshaken), expected());
        EXPECT_TRUE(handshaken);
    }
}

TEST(KitClientStream, HandshakeFirst) {
    kit::ClientStream stream;
    int packets = 0;
    const auto count = [&](std::uint8_t, std::size_t, const std::uint8_t*) { packets++; };
    const Bytes hello = proto::serverHello(64, 48);
    // An incomplete hello is no error: feed returns true and waits for more.
    EXPECT_TRUE(stream.feed(hello.data(), hello.size() - 1, count));
    EXPECT_FALSE(stream.handshaken()) << "one byte of the window size still missing";
    // The missing byte and a first request arrive together, so the stream must go from handshake
    // to packets within one feed. The count of 1 below is the refresh; the hello is not counted.
    const Bytes rest = proto::concat({Bytes(hello.end() - 1, hello.end()), proto::refresh()});
    EXPECT_TRUE(stream.feed(rest.data(), rest.size(), count));
    EXPECT_TRUE(stream.handshaken());
    EXPECT_EQ(packets, 1);

    // A wrong opening, unlike a short one, makes feed return false. It needs a new stream, as the
    // first has already shaken hands.
    kit::ClientStream wrong;
    const Bytes junk = {'X', 'Y', 'Z', 0, 64, 0, 48};
    EXPECT_FALSE(wrong.feed(junk.data(), junk.size(), count));
    EXPECT_FALSE(wrong.handshaken());
}

TEST(KitClientStream, KeepAllHoldsLongPacketsWhole) {
    // The second argument makes the stream keep every packet, so the pointer is non-null even for
    // the audio and the one-byte requests.
    kit::ClientStream stream({}, true);
    const Bytes bytes = sample();
    std::vector<Seen> seen;
    // At 999 bytes a piece the 5005-byte audio packet spans at least six feeds and has to be put
    // together again.
    for (std::size_t at = 0; at < bytes.size(); at += 999)
        stream.feed(bytes.data() + at, std::min<std::size_t>(999, bytes.size() - at),
                    [&](std::uint8_t t, std::size_t size, const std::uint8_t* w) {
                        // In a lambda ASSERT leaves just the lambda. The packet is then not
                        // recorded, and the size check after the loop stops the test before it
                        // indexes a missing entry.
                        ASSERT_NE(w, nullptr);
                        seen.push_back({t, size, Bytes(w, w + size)});
                    });
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[1].whole, proto::audio(Bytes(5000, 7)));
    EXPECT_EQ(seen[5].whole, proto::refresh());
}

// The answers are the wire library's replies, read back by its decoders.
TEST(KitAnswers, RepliesAndKeyScript) {
    kit::Answers a;
    Bytes out;
    // A packet that asks for nothing returns false and leaves the output untouched.
    EXPECT_FALSE(a.answer(proto::PKT_FILL_SCREEN, &out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(a.answer(proto::PKT_REFRESH, &out));
    EXPECT_EQ(out, proto::keepAlive());
    out.clear();
    a.mouse(-3, 700, 5);
    EXPECT_TRUE(a.answer(proto::PKT_GET_MOUSE, &out));
    EXPECT_EQ(out, proto::mouseReport(-3, 700, 5));

    // Takes the answers by reference, because each keyboard request moves the script on and later
    // calls must continue from there.
    auto keysAt = [](kit::Answers& answers, int reports) {
        std::vector<Bytes> got;
        for (int i = 0; i < reports; i++) {
            Bytes r;
            answers.answer(proto::PKT_GET_KEYBOARD, &r);
            got.push_back(r);
        }
        return got;
    };
    const Bytes none = proto::keyboardReport({}), space = proto::keyboardReport({proto::KEY_SPACE}),
                both = proto::keyboardReport({proto::KEY_LEFT, proto::KEY_SPACE});
    EXPECT_EQ(keysAt(a, 2), (std::vector<Bytes>{none, none})) << "no script: no keys";

    // A step is a key set and the number of reports it lasts: space for reports 1 and 2, nothing
    // for 3, both keys for 4. Reports 5 and 6 are past the end and repeat the last step.
    a.script({{{proto::KEY_SPACE}, 2}, {{}, 1}, {{proto::KEY_LEFT, proto::KEY_SPACE}, 1}});
    EXPECT_EQ(keysAt(a, 6), (std::vector<Bytes>{space, space, none, both, both, both})) << "the last step holds";

    // With `true` the script starts over after its 2 + 1 = 3 reports, so report 7 is the first of
    // the third round.
    a.script({{{proto::KEY_SPACE}, 2}, {{}, 1}}, true);
    EXPECT_EQ(keysAt(a, 7), (std::vector<Bytes>{space, space, none, space, space, none, space})) << "looped";
    // Setting a script restarts the count: 2 + 6 + 7 = 15 reports were asked for in all, yet 7 is
    // expected.
    EXPECT_EQ(a.keyboardReports(), 7u);

    a.holdKeys({proto::KEY_LEFT, proto::KEY_SPACE});
    EXPECT_EQ(keysAt(a, 2), (std::vector<Bytes>{both, both}));
    // A report holds at most 253 keys. With 254 the script is refused when it is set, not when a
    // report is due.
    EXPECT_THROW(a.script({{std::vector<std::uint8_t>(254, proto::KEY_SPACE), 1}}), std::length_error);
}

// The whole fake client on a socket, against a server played with
// kit::Listener: it greets, takes the handshake, answers with its key script
// and mouse, notes frames, their clear colour and the title, and stops
// answering or reading when told.
TEST(KitFakeClient, PlaysItsScriptOverLoopback) {
    using namespace std::chrono_literals;
    // The listener comes first because the client needs its port to connect to.
    kit::Listener listener;
    ASSERT_TRUE(listener.ok());
    kit::FakeClient client(listener.port());
    kit::Connection server = listener.accept(5s);
    ASSERT_TRUE(server.open());
    // The client speaks first. value_or turns a time-out into an empty value, which fails the
    // comparison instead of dereferencing an empty optional.
    EXPECT_EQ(server.recv(proto::HANDSHAKE_LEN, 5s).value_or(Bytes{}),
              Bytes(proto::GREETING, proto::GREETING + proto::HANDSHAKE_LEN));
    // Set before the server asks for anything, so the first keyboard request already meets the
    // script.
    client.playKeys({{{proto::KEY_LEFT}, 2}, {{proto::KEY_SPACE}, 1}});
    client.setMouse(300, -2, 1);
    ASSERT_TRUE(server.send(proto::concat({proto::serverHello(64, 48), proto::setWindowTitle("Meteor"),
                                           proto::fillScreen({9, 8, 7}), proto::refresh()})));
    // The refresh was sent last, so its reply shows that the client has got through the title and
    // the clear colour before it.
    EXPECT_EQ(server.recv(1, 5s).value_or(Bytes{}), proto::keepAlive());
    const Bytes left = proto::keyboardReport({proto::KEY_LEFT}), space = proto::keyboardReport({proto::KEY_SPACE});
    // The script covers three reports; the fourth request gets space again because the last step
    // holds.
    for (const Bytes& want : {left, left, space, space}) {
        ASSERT_TRUE(server.send(proto::getKeyboard()));
        EXPECT_EQ(server.recv(want.size(), 5s).value_or(Bytes{}), want);
    }
    ASSERT_TRUE(server.send(proto::getMouse()));
    EXPECT_EQ(server.recv(proto::MOUSE_REPORT_LEN, 5s).value_or(Bytes{}), proto::mouseReport(300, -2, 1));
    EXPECT_TRUE(client.handshaken());
    EXPECT_EQ(client.title(), "Meteor");
    const auto frames = client.frames();
    // One refresh was sent, so one frame is noted, with the fill colour that came before it.
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_TRUE(frames[0].clear.has_value());
    EXPECT_EQ(frames[0].clear->r, 9);
    // One refresh, four keyboard requests and one mouse request.
    EXPECT_EQ(client.requestsAnswered(), 6u);

    client.stopAnswering();
    ASSERT_TRUE(server.send(proto::refresh()));
    EXPECT_TRUE(server.quietFor(200ms)) << "told to stop answering";
    server.close();
    // The client notices the close in its own time, so the test polls for up to 5 seconds instead
    // of checking once.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!client.closedByServer() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(client.closedByServer());
}

}  // namespace
