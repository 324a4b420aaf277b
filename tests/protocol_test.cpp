// The wire library on its own: the decoders read back what the client's own
// report builders write, reject what no client sends, the reply encoders send
// what the client's builders send, and the packet framing agrees with the
// encoder for every packet type.
#include <SDL.h>
#include <gtest/gtest.h>
#include <lz4.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

#include "input.h"
#include "vellitor/byteorder.h"
#include "vellitor/decode.h"
#include "vellitor/encode.h"

using namespace vellitor::protocol;  // PKT_*, KEEP_ALIVE, the record lengths, ...

namespace {

namespace proto = vellitor::protocol;
using proto::Bytes;
using proto::Decoded;

// Runs keyboard state and pointer positions through the client's own report builders and holds the
// wire library to the same bytes in both directions: what the builders write must decode to the
// expected keys and coordinates, and what the reply encoders write must equal the builders'
// output. Later tests take the handshake, the length framing of server packets, the encoder's
// limits and the LZ4 image layout in turn. The tests keep no state between them; the keyboard ones
// share this helper, which turns a list of held scancodes into the report a client would send,
// trimmed to the length the builder returns.
Bytes clientKeyboardReport(const std::vector<int>& heldScancodes) {
    Uint8 state[SDL_NUM_SCANCODES] = {};
    for (int s : heldScancodes) state[s] = 1;
    Uint8 out[KEYBOARD_REPORT_MAX];
    int len = vellitor::build_keyboard_report(state, SDL_NUM_SCANCODES, out);
    return Bytes(out, out + len);
}

TEST(ReplyDecoders, KeyboardReportsFromTheClientsBuilder) {
    struct Case {
        const char* name;
        std::vector<int> held;
        // Listed in rising scancode order, which is how the builder's codes come out; the order in
        // held plays no part. Up and Right held therefore come back as KEY_RIGHT, KEY_UP.
        std::vector<std::uint8_t> keys;
    };
    std::vector<int> all;
    for (int s = 0; s < SDL_NUM_SCANCODES; s++) all.push_back(s);
    const Case cases[] = {
        {"none", {}, {}},
        {"A and left Shift", {SDL_SCANCODE_A, SDL_SCANCODE_LSHIFT}, {KEY_A, KEY_LSHIFT}},
        {"arrows", {SDL_SCANCODE_UP, SDL_SCANCODE_RIGHT}, {KEY_RIGHT, KEY_UP}},
        {"a key without a code", {SDL_SCANCODE_NUMLOCKCLEAR, SDL_SCANCODE_F12}, {KEY_F12, KEY_NONE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes report = clientKeyboardReport(c.held);
        proto::KeyboardReport decoded;
        Decoded d = proto::decodeKeyboardReport(report.data(), report.size(), &decoded);
        ASSERT_EQ(d.status, Decoded::Complete);
        EXPECT_EQ(d.size, report.size());
        EXPECT_EQ(decoded.keys, c.keys);
        // Every shorter prefix asks for more, and for no more than is needed.
        for (std::size_t n = 0; n < report.size(); n++) {
            Decoded part = proto::decodeKeyboardReport(report.data(), n, &decoded);
            EXPECT_EQ(part.status, Decoded::NeedMore) << n << " bytes";
            // A reader that waits for part.size bytes must make progress, yet never wait for bytes
            // the client will not send. So the size has to lie above n and at or below the full
            // length.
            EXPECT_GT(part.size, n);
            EXPECT_LE(part.size, report.size());
        }
    }
    // Every key held: the longest report the client sends (253 codes).
    Bytes longest = clientKeyboardReport(all);
    proto::KeyboardReport decoded;
    Decoded d = proto::decodeKeyboardReport(longest.data(), longest.size(), &decoded);
    ASSERT_EQ(d.status, Decoded::Complete);
    // With the kind and count bytes in front, 253 codes fill KEYBOARD_REPORT_MAX; held scancodes
    // past that are left out of the report.
    EXPECT_EQ(decoded.keys.size(), 253u);
    // Every key with a code has a scancode below the cut: all 99 codes, once each.
    int withCode = 0;
    // KEY_NONE stands for a held key without a code, so 253 - 99 = 154 of the entries are KEY_NONE
    // here.
    for (std::uint8_t c : decoded.keys) withCode += c != KEY_NONE;
    EXPECT_EQ(withCode, 99);
    EXPECT_TRUE(decoded.held(KEY_A));
    EXPECT_TRUE(decoded.held(KEY_RGUI));
    EXPECT_FALSE(proto::KeyboardReport{}.held(KEY_A));
}

TEST(ReplyDecoders, MouseReportsFromTheClientsBuilder) {
    struct Case {
        int x, y;
        Uint32 buttons;
        std::uint16_t wantX, wantY;
        // The same 16 bits read as two's complement: 40000 is 40000 - 65536 = -25536, and 65535 is
        // -1. Negative coordinates thus survive the unsigned fields.
        std::int16_t signedX, signedY;
        std::uint8_t wantButtons;
    };
    const Case cases[] = {
        {10, 300, SDL_BUTTON_LMASK, 10, 300, 10, 300, proto::MOUSE_LEFT},
        {639, 479, SDL_BUTTON_RMASK | SDL_BUTTON_MMASK, 639, 479, 639, 479,
         proto::MOUSE_RIGHT | proto::MOUSE_MIDDLE},
        {-1, -2, SDL_BUTTON_X1MASK | SDL_BUTTON_X2MASK, 0xFFFF, 0xFFFE, -1, -2,
         proto::MOUSE_X1 | proto::MOUSE_X2},
        {40000, 65535, 0, 40000, 65535, -25536, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        Uint8 report[MOUSE_REPORT_LEN];
        vellitor::build_mouse_report(c.x, c.y, c.buttons, report);
        proto::MouseReport m;
        // One byte short of the five, the decoder must ask for more instead of giving a partial
        // position.
        EXPECT_EQ(proto::decodeMouseReport(report, 4, &m).status, Decoded::NeedMore);
        Decoded d = proto::decodeMouseReport(report, MOUSE_REPORT_LEN, &m);
        ASSERT_EQ(d.status, Decoded::Complete);
        EXPECT_EQ(d.size, 5u);
        EXPECT_EQ(m.x, c.wantX);
        EXPECT_EQ(m.y, c.wantY);
        EXPECT_EQ(m.signedX(), c.signedX);
        EXPECT_EQ(m.signedY(), c.signedY);
        EXPECT_EQ(m.buttons, c.wantButtons);
    }
}

TEST(ReplyDecoders, RejectWhatNoClientSends) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // Some of these are incomplete reports, and the decoder has to give its verdict from the bytes
    // it has: 254 codes are refused on the count alone, and the repeated 0x61 after two of five
    // codes. Answering NeedMore there would leave the server waiting on a stream that is already
    // bad.
    const Case keyboard[] = {
        {"wrong kind byte", {0x04, 0x00}},
        {"a mouse report where a keyboard report belongs", {0x0A, 0x00, 0x2C, 0x01, 0x01}},
        {"254 codes", {0x03, 254}},
        {"capital letter", {0x03, 0x01, 'A'}},
        {"code beyond the space", {0x03, 0x02, 0x61, 0xAF}},
        {"hole in the ASCII range", {0x03, 0x01, 0x28}},
        {"code twice (seen before the rest arrives)", {0x03, 0x05, 0x61, 0x61}},
    };
    for (const auto& c : keyboard) {
        SCOPED_TRACE(c.name);
        proto::KeyboardReport k;
        EXPECT_EQ(proto::decodeKeyboardReport(c.bytes.data(), c.bytes.size(), &k).status, Decoded::Malformed);
    }
    // Two held keys without codes are two zeros: allowed.
    const Bytes twoZeros = {0x03, 0x02, 0x00, 0x00};
    proto::KeyboardReport k;
    // KEY_NONE is exempt from the rule against repeated codes, since it names no particular key.
    EXPECT_EQ(proto::decodeKeyboardReport(twoZeros.data(), twoZeros.size(), &k).status, Decoded::Complete);

    const std::uint8_t keepAlive[] = {KEEP_ALIVE}, notKeepAlive[] = {0x03};
    EXPECT_EQ(proto::decodeKeepAlive(keepAlive, 0).status, Decoded::NeedMore);
    EXPECT_EQ(proto::decodeKeepAlive(keepAlive, 1).status, Decoded::Complete);
    EXPECT_EQ(proto::decodeKeepAlive(notKeepAlive, 1).status, Decoded::Malformed);
}

// What the fake clients, the crowd and the tools send through the encoders is
// what a real client sends: byte for byte the output of the client's own
// builders for the same keys and pointer, and read back by the server's
// decoders as what went in.
TEST(ReplyEncoders, KeyboardReportsAreTheClientsOwn) {
    struct Case {
        const char* name;
        std::vector<int> held;
        // In scancode order, because the encoder keeps the order it is given and its bytes are
        // compared with the builder's.
        std::vector<std::uint8_t> keys;
    };
    const Case cases[] = {
        {"none", {}, {}},
        {"one key", {SDL_SCANCODE_SPACE}, {KEY_SPACE}},
        {"A and left Shift", {SDL_SCANCODE_A, SDL_SCANCODE_LSHIFT}, {KEY_A, KEY_LSHIFT}},
        {"arrows", {SDL_SCANCODE_UP, SDL_SCANCODE_RIGHT}, {KEY_RIGHT, KEY_UP}},
        {"keys without a code",
         {SDL_SCANCODE_NUMLOCKCLEAR, SDL_SCANCODE_F12, SDL_SCANCODE_MUTE},
         {KEY_F12, KEY_NONE, KEY_NONE}},
        {"the highest code", {SDL_SCANCODE_PAGEDOWN}, {KEY_PAGEDOWN}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes sent = proto::keyboardReport(c.keys);
        EXPECT_EQ(sent, clientKeyboardReport(c.held));
        proto::KeyboardReport back;
        const Decoded d = proto::decodeKeyboardReport(sent.data(), sent.size(), &back);
        ASSERT_EQ(d.status, Decoded::Complete);
        EXPECT_EQ(d.size, sent.size());
        EXPECT_EQ(back.keys, c.keys);
    }
    // Every key held: the client's longest report, 253 codes, is the
    // encoder's longest too; one code more is refused, not cut.
    std::vector<int> all;
    for (int s = 0; s < SDL_NUM_SCANCODES; s++) all.push_back(s);
    const Bytes longest = clientKeyboardReport(all);
    // Stops the test before the slice below if the report is not 2 + 253 = 255 bytes; the codes
    // start after the kind and count bytes.
    ASSERT_EQ(longest.size(), std::size_t(KEYBOARD_REPORT_MAX));
    const std::vector<std::uint8_t> codes(longest.begin() + 2, longest.end());
    const Bytes sent = proto::keyboardReport(codes);
    EXPECT_EQ(sent, longest);
    proto::KeyboardReport back;
    EXPECT_EQ(proto::decodeKeyboardReport(sent.data(), sent.size(), &back).status, Decoded::Complete);
    EXPECT_EQ(back.keys, codes);
    std::vector<std::uint8_t> tooMany = codes;
    // KEY_NONE may repeat, so the count of 254 is the only thing wrong with this list.
    tooMany.push_back(KEY_NONE);
    EXPECT_THROW(proto::keyboardReport(tooMany), std::length_error);
    // Starts non-empty so that the check below catches both a half-written report and a buffer
    // that was cleared.
    Bytes untouched = {KEEP_ALIVE};
    EXPECT_THROW(proto::appendKeyboardReport(untouched, tooMany.data(), tooMany.size()), std::length_error);
    EXPECT_EQ(untouched, Bytes{KEEP_ALIVE}) << "a refused report leaves nothing behind";
}

TEST(ReplyEncoders, MouseReportsAreTheClientsOwn) {
    struct Case {
        int x, y;
        // The mask handed to the client's builder and, after it, the byte handed to the encoder;
        // both must end up as the same byte on the wire.
        Uint32 sdlButtons;
        std::uint8_t buttons;
    };
    const Case cases[] = {
        {0, 0, 0, 0},
        {10, 300, SDL_BUTTON_LMASK, proto::MOUSE_LEFT},
        {639, 479, SDL_BUTTON_MMASK | SDL_BUTTON_RMASK, proto::MOUSE_MIDDLE | proto::MOUSE_RIGHT},
        {-1, -2, SDL_BUTTON_X1MASK | SDL_BUTTON_X2MASK, proto::MOUSE_X1 | proto::MOUSE_X2},
        {-32768, 32767,
         SDL_BUTTON_LMASK | SDL_BUTTON_MMASK | SDL_BUTTON_RMASK | SDL_BUTTON_X1MASK | SDL_BUTTON_X2MASK,
         0x1F},  // all five
        {40000, 65535, 0, 0},
        {65536, -65537, SDL_BUTTON_RMASK, proto::MOUSE_RIGHT},  // beyond 16 bits: the low ones
        {INT_MIN, INT_MAX, 0, 0},
        {0x1234, 0x5678, 0xE0, 0xE0},  // bits above X2 pass as they are
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        Uint8 client[MOUSE_REPORT_LEN];
        vellitor::build_mouse_report(c.x, c.y, c.sdlButtons, client);
        const Bytes sent = proto::mouseReport(c.x, c.y, c.buttons);
        EXPECT_EQ(sent, Bytes(client, client + MOUSE_REPORT_LEN));
        proto::MouseReport back;
        const Decoded d = proto::decodeMouseReport(sent.data(), sent.size(), &back);
        ASSERT_EQ(d.status, Decoded::Complete);
        EXPECT_EQ(d.size, sent.size());
        // Narrowing keeps the low 16 bits, the value expected on the wire: 65536 becomes 0, -65537
        // becomes 65535, INT_MIN becomes 0 and INT_MAX 65535.
        EXPECT_EQ(back.x, static_cast<std::uint16_t>(c.x));
        EXPECT_EQ(back.y, static_cast<std::uint16_t>(c.y));
        EXPECT_EQ(back.buttons, c.buttons);
    }
}

// A fake client answers a batch of requests in one send: each reply
// appended after the others, read back in order.
TEST(ReplyEncoders, AppendedRepliesReadBackInOrder) {
    const std::uint8_t keys[] = {KEY_W, KEY_LCTRL};
    // The batch comes to 1 + 4 + 5 + 2 + 1 = 13 bytes. Nothing separates the replies, so a reader
    // finds each boundary only through the size of the reply before it.
    Bytes batch;
    proto::appendKeepAlive(batch);
    proto::appendKeyboardReport(batch, keys, 2);
    proto::appendMouseReport(batch, -3, 700, proto::MOUSE_LEFT);
    // With a count of 0 no key array is needed; the report is still two bytes, kind and count.
    proto::appendKeyboardReport(batch, nullptr, 0);
    proto::appendKeepAlive(batch);
    EXPECT_EQ(batch, concat({proto::keepAlive(), proto::keyboardReport({KEY_W, KEY_LCTRL}),
                             proto::mouseReport(-3, 700, proto::MOUSE_LEFT), proto::keyboardReport({}),
                             proto::keepAlive()}));

    const std::uint8_t* p = batch.data();
    std::size_t left = batch.size();
    // Moves the cursor past one decoded reply. p and left are captured by reference, and the
    // decode in the argument runs first, so it sees the old position. A reply that is incomplete
    // or claims more than is left returns false without moving, and ASSERT_TRUE then ends the test
    // before a read past the end.
    auto next = [&](Decoded d) {
        EXPECT_EQ(d.status, Decoded::Complete);
        if (d.status != Decoded::Complete || d.size > left) return false;
        p += d.size;
        left -= d.size;
        return true;
    };
    proto::KeyboardReport k;
    proto::MouseReport m;
    ASSERT_TRUE(next(proto::decodeKeepAlive(p, left)));
    ASSERT_TRUE(next(proto::decodeKeyboardReport(p, left, &k)));
    EXPECT_EQ(k.keys, (std::vector<std::uint8_t>{KEY_W, KEY_LCTRL}));
    ASSERT_TRUE(next(proto::decodeMouseReport(p, left, &m)));
    EXPECT_EQ(m.signedX(), -3);
    EXPECT_EQ(m.y, 700);
    EXPECT_TRUE(m.held(proto::MOUSE_LEFT));
    ASSERT_TRUE(next(proto::decodeKeyboardReport(p, left, &k)));
    // k still held KEY_W and KEY_LCTRL from the earlier report, so this also shows that decoding
    // replaces the old keys.
    EXPECT_TRUE(k.keys.empty());
    ASSERT_TRUE(next(proto::decodeKeepAlive(p, left)));
    EXPECT_EQ(left, 0u);
}

TEST(Handshake, GreetingAndServerHello) {
    struct Case {
        std::string bytes;
        Decoded::Status want;
    };
    // A greeting is refused at the first byte that differs, so a lone X is already Malformed while
    // V and VC may still become VC1.
    const Case greetings[] = {
        {"", Decoded::NeedMore},    {"V", Decoded::NeedMore},    {"VC", Decoded::NeedMore},
        {"VC1", Decoded::Complete}, {"vc1", Decoded::Malformed}, {"VS1", Decoded::Malformed},
        {"X", Decoded::Malformed},  {"VC2", Decoded::Malformed},
    };
    for (const auto& c : greetings) {
        auto d = proto::decodeGreeting(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(d.status, c.want) << "'" << c.bytes << "'";
    }
    Bytes hello = proto::serverHello(800, 600);
    // Sizes are little-endian 16-bit: 800 is 0x0320, sent as 20 03, and 600 is 0x0258, sent as 58
    // 02.
    EXPECT_EQ(hello, (Bytes{'V', 'S', '1', 0x20, 0x03, 0x58, 0x02}));
    proto::ServerHello h;
    EXPECT_EQ(proto::decodeServerHello(hello.data(), 6, &h).status, Decoded::NeedMore);
    ASSERT_EQ(proto::decodeServerHello(hello.data(), hello.size(), &h).status, Decoded::Complete);
    EXPECT_EQ(h.width, 800);
    EXPECT_EQ(h.height, 600);
}

// The framing agrees with the encoder: each encoded packet frames to exactly
// its length, and every proper prefix needs more.
TEST(PacketFraming, EveryEncodedPacketFramesToItsLength) {
    const proto::Color red{255, 0, 0};
    // 255 is the largest batch the encoder accepts; a later test shows 256 being refused.
    const std::vector<proto::Rect> shapes(255, proto::Rect{-1, 2, 3, 65535, red});
    const std::vector<proto::Ellipse> ellipses(255, proto::Ellipse{-1, 2, 3, 65535, red});
    const std::vector<proto::Point> points(255, proto::Point{-5, 7});
    const struct {
        const char* name;
        Bytes packet;
        proto::Reply reply;
    } cases[] = {
        {"refresh", proto::refresh(), proto::Reply::KeepAlive},
        {"fill screen", proto::fillScreen(red), proto::Reply::None},
        {"image", proto::rgbaImage(Bytes(16 * 16 * 4, 7), 0, 0, 16, 16), proto::Reply::None},
        {"no points", proto::points({}, red), proto::Reply::None},
        {"255 points", proto::points(points, red), proto::Reply::None},
        {"255 filled rects", proto::fillRects(shapes), proto::Reply::None},
        {"outlined rects", proto::drawRects({shapes[0]}), proto::Reply::None},
        {"no filled ellipses", proto::fillEllipses({}), proto::Reply::None},
        {"outlined ellipses", proto::drawEllipses(ellipses), proto::Reply::None},
        {"audio", proto::audio(Bytes(1000, 128)), proto::Reply::None},
        {"empty audio", proto::audio({}), proto::Reply::None},
        {"keyboard request", proto::getKeyboard(), proto::Reply::Keyboard},
        {"mouse request", proto::getMouse(), proto::Reply::Mouse},
        {"window size", proto::setWindowSize(640, 480), proto::Reply::None},
        {"title", proto::setWindowTitle(std::string(255, 'x')), proto::Reply::None},
        {"empty title", proto::setWindowTitle(""), proto::Reply::None},
        {"window position", proto::setWindowPosition(1, 2), proto::Reply::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d = proto::packetSize(c.packet.data(), c.packet.size());
        EXPECT_EQ(d.status, Decoded::Complete);
        EXPECT_EQ(d.size, c.packet.size());
        EXPECT_EQ(proto::replyTo(c.packet[0]), c.reply);
        EXPECT_NE(proto::packetName(c.packet[0]), nullptr);
        for (std::size_t n = 0; n < c.packet.size(); n++) {
            Decoded part = proto::packetSize(c.packet.data(), n);
            // Complete here says that the length is known, not that all bytes have arrived. A
            // prefix may thus be Complete once its size field is in, provided the size given is
            // that of the whole packet.
            if (part.status == Decoded::Complete) {
                EXPECT_EQ(part.size, c.packet.size()) << "prefix of " << n;
            } else {
                EXPECT_EQ(part.status, Decoded::NeedMore) << "prefix of " << n;
                EXPECT_GT(part.size, n);
                EXPECT_LE(part.size, c.packet.size());
            }
        }
    }
    // Every type has its row of the packet table or none: types without one
    // are single bytes, and the cases above cover every row. A size field of
    // 2^32-1 is framed as what it says, not wrapped.
    std::set<int> covered;
    for (const auto& c : cases) covered.insert(c.packet[0]);
    for (int type = 0; type < 256; type++) {
        const std::uint8_t b = static_cast<std::uint8_t>(type);
        const proto::PacketInfo* row = proto::packetInfo(b);
        // Ties the cases to the packet table in both directions: a new row without a case fails
        // here, and so does a case whose type has no row.
        EXPECT_EQ(covered.count(type), row != nullptr ? 1u : 0u) << type;
        if (row != nullptr) {
            EXPECT_STREQ(proto::packetName(b), row->name);
            EXPECT_EQ(proto::replyTo(b), row->reply);
            continue;
        }
        const proto::Decoded d = proto::packetSize(&b, 1);
        EXPECT_EQ(d.status, Decoded::Complete) << type;
        EXPECT_EQ(d.size, 1u) << type;
        EXPECT_EQ(proto::packetName(b), nullptr) << type;
        EXPECT_EQ(proto::replyTo(b), proto::Reply::None) << type;
    }
    const Bytes huge = proto::audioHeader(0xFFFFFFFFu);
    // Five header bytes plus 4294967295 is 4294967300, which 32-bit arithmetic would wrap to 4.
    EXPECT_EQ(proto::packetSize(huge.data(), huge.size()).size, 5u + 0xFFFFFFFFull);
}

TEST(Encoder, RejectsWhatCannotBeSent) {
    // The framing test sends 255 points, 255 rects and a 255-character title, so these three at
    // 256 pin the limit from above.
    EXPECT_THROW(proto::points(std::vector<proto::Point>(256), {}), std::length_error);
    EXPECT_THROW(proto::fillRects(std::vector<proto::Rect>(256)), std::length_error);
    EXPECT_THROW(proto::setWindowTitle(std::string(256, 'x')), std::length_error);
    // Sizes alone are refused: the bytes behind them are never read.
    const std::uint8_t byte = 0;
    // Only one byte lies behind the pointer, so the length check has to come before any copy or
    // compression.
    EXPECT_THROW(proto::audio(&byte, std::size_t{MAX_BYTE_COUNT} + 1), std::length_error);
    EXPECT_THROW(proto::rgbaImage(&byte, proto::MAX_LZ4_INPUT + 1, 0, 0, 1, 1), std::length_error);
}

TEST(Encoder, ImageFromPixelsDecodesBackToThem) {
    // 5 by 3 pixels of four bytes, 60 in all, matching the size passed to rgbaImage().
    Bytes rgba(5 * 3 * 4);
    for (std::size_t i = 0; i < rgba.size(); i++) rgba[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes p = proto::rgbaImage(rgba.data(), rgba.size(), -2, 300, 5, 3);
    // The image header is 17 bytes: type, two 32-bit sizes and four 16-bit fields (1 + 8 + 8).
    // Without at least one byte after it, p[17] below would be out of range.
    ASSERT_GT(p.size(), 17u);
    EXPECT_EQ(p[0], PKT_LZ4_IMAGE);
    // The first size counts the compressed data alone, without the header; the second is the size
    // after decompression.
    EXPECT_EQ(vellitor::read_u32le(&p[1]), p.size() - 17);
    EXPECT_EQ(vellitor::read_u32le(&p[5]), rgba.size());
    EXPECT_EQ(vellitor::read_s16le(&p[9]), -2);
    EXPECT_EQ(vellitor::read_s16le(&p[11]), 300);
    EXPECT_EQ(vellitor::read_s16le(&p[13]), 5);
    EXPECT_EQ(vellitor::read_s16le(&p[15]), 3);
    Bytes back(rgba.size());
    // LZ4 returns the number of bytes written, or a negative value on bad input, so comparing n
    // with 60 covers both.
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(&p[17]), reinterpret_cast<char*>(back.data()),
                                static_cast<int>(p.size() - 17), static_cast<int>(back.size()));
    EXPECT_EQ(n, static_cast<int>(rgba.size()));
    EXPECT_EQ(back, rgba);
    // The overload taking a vector must give the same packet as the pointer and length.
    EXPECT_EQ(proto::rgbaImage(rgba, -2, 300, 5, 3), p);
    EXPECT_EQ(proto::audio(rgba.data(), 6), proto::audio(Bytes(rgba.begin(), rgba.begin() + 6)));
}

}  // namespace
