// Writes the seed inputs of fuzz_packets: valid server streams that between
// them reach every handler and its main branches, so the fuzzer starts from
// real packets rather than from noise; among them the largest batches, a
// window-sized image and a long audio chunk, which mutation alone would take
// very long to grow. Also writes the libFuzzer dictionary: the type bytes,
// packet headers and the field values at the edges.
//
//   fuzz_make_seeds DIRECTORY DICTIONARY
//   (the committed ones: fuzz/corpus/packets fuzz/packets.dict)
//
// With --server, writes the seeds of the server library's targets into
// CORPUS/server_replies, CORPUS/proxy_header and CORPUS/status_port: each
// path of the session (paced, byte cap, through the gate with and without a
// balancer's PROXY header), and the shapes of PROXY headers and HTTP requests.
//
//   fuzz_make_seeds --server CORPUS   (the committed one: fuzz/corpus)
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kit/proxy.h"
#include "table_packet.h"
#include "vellitor/decode.h"
#include "vellitor/encode.h"

using namespace vellitor::protocol;  // PKT_*, KEEP_ALIVE, the record lengths, ...

namespace w = vellitor::protocol;
using w::Bytes;

namespace {

constexpr auto join = &w::concat;

Bytes rgba(int width, int height) {
    Bytes px;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            px.push_back(static_cast<std::uint8_t>(x * 60));
            px.push_back(static_cast<std::uint8_t>(y * 60));
            px.push_back(0x80);
            px.push_back(x == y ? 0x40 : 0xFF);
        }
    }
    return px;
}

// "fill_rects" for PKT_FILL_RECTS.
std::string lowerName(const w::PacketInfo& p) {
    std::string name = std::string(p.name).substr(4);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

std::vector<std::pair<std::string, Bytes>> seeds() {
    const w::Color red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255};
    std::vector<std::pair<std::string, Bytes>> out;

    out.emplace_back("draw",
                     join({w::fillScreen(blue), w::points({{1, 1}, {-1, 5}, {63, 47}}, red),
                           w::fillRects({{2, 2, 10, 8, green}, {-5, -5, 65535, 3, red}}),
                           w::drawRects({{4, 4, 20, 10, red}}),
                           w::shapes(PKT_FILL_ELLIPSES, {{30, 20, 6, 4, green}, {30, 20, 40000, 4, red}}),
                           w::shapes(PKT_DRAW_ELLIPSES, {{30, 20, 10, 0, blue}}), w::refresh()}));
    out.emplace_back("empty_batches", join({w::points({}, red), w::fillRects({}),
                                            w::shapes(PKT_DRAW_ELLIPSES, {}), w::refresh(), w::refresh()}));

    Bytes block = w::lz4Compress(rgba(4, 4));
    out.emplace_back("image", join({w::rgbaImage(rgba(4, 4), 3, -1, 4, 4),
                                    w::lz4Image(block, 64, 0, 0, 2, 2),   // longer than the image needs
                                    w::lz4Image(block, 64, 0, 0, 8, 8),   // shorter than the image needs
                                    w::lz4Image(block, 0, 0, 0, 4, 4),    // nothing to decode
                                    w::lz4Image(block, 64, 0, 0, -4, 4),  // no width
                                    w::lz4Image({0xFF, 0x00}, 64, 0, 0, 4, 4),    // a broken block
                                    w::lz4Image(block, 0x7FFFFFFFu, 0, 0, 4, 4),  // 2 GB of room
                                    w::lz4Image(block, 0x80000000u, 0, 0, 4, 4),  // more: block skipped
                                    w::refresh()}));
    // Payloads cut off by the end of the stream: a short block, and sizes
    // that the client skips or may not be able to allocate.
    out.emplace_back("image_cut", join({w::lz4ImageHeader(100, 64, 0, 0, 4, 4), Bytes(10, 0x11)}));
    out.emplace_back("image_2gb", join({w::lz4ImageHeader(0x7FFFFFFFu, 64, 0, 0, 4, 4), Bytes(16, 0x11)}));
    out.emplace_back("image_4gb", join({w::lz4ImageHeader(0xFFFFFFFFu, 64, 0, 0, 4, 4), Bytes(16, 0x11)}));

    out.emplace_back("audio", join({w::audio(Bytes(64, 0x80)), w::audio({}), w::audioHeader(0x80000000u),
                                    Bytes(16, 0x7F)}));
    out.emplace_back("audio_2gb", join({w::audioHeader(0x7FFFFFFFu), Bytes(16, 0x7F)}));

    out.emplace_back("input", join({w::getKeyboard(), w::getMouse(), w::refresh(), w::getMouse()}));

    out.emplace_back("window", join({w::setWindowSize(100, 80), w::setWindowTitle("Vellitor \xE2\x9C\x93"),
                                     w::setWindowTitle(""), w::setWindowPosition(10, 20),
                                     w::setWindowSize(65535, 65535), w::fillScreen(green), w::refresh()}));

    // Every type of the packet table as its row describes it: zeros, then two
    // records (or eight bytes) of 0x01, then a refresh.
    Bytes everyType;
    for (const w::PacketInfo& p : w::PACKETS) {
        const Bytes b = fuzzing::tablePacket(p, p.countWidth == 4 ? 8 : 2, 0, 1);
        everyType.insert(everyType.end(), b.begin(), b.end());
    }
    out.emplace_back("every_type", join({everyType, w::refresh()}));

    // Types without a handler, then packets cut off by the end of the stream.
    out.emplace_back("unknown_and_cut",
                     join({w::unlistedTypeEdges(), w::fillScreen(red), Bytes{PKT_POINTS, 3, 1, 2, 3, 0, 0}}));

    // The largest packets of each kind, on a window of the largest side the
    // fuzz target allows (256).
    std::mt19937 random(7);  // its output is fixed by the standard: the same seeds everywhere
    auto s16 = [&](int lo, int hi) {
        return static_cast<std::int16_t>(lo + int(random() % unsigned(hi - lo)));
    };
    auto u16 = [&](int hi) { return static_cast<std::uint16_t>(random() % unsigned(hi)); };
    auto color = [&] {
        return w::Color{std::uint8_t(random()), std::uint8_t(random()), std::uint8_t(random())};
    };
    const Bytes big = w::setWindowSize(256, 256);
    std::vector<w::Point> points;
    for (int i = 0; i < 255; i++) points.push_back({s16(-16, 272), s16(-16, 272)});
    out.emplace_back("full_points", join({big, w::points(points, red), w::refresh()}));
    for (const w::PacketInfo& p : w::PACKETS) {
        if (p.type < PKT_FILL_RECTS || p.type > PKT_DRAW_ELLIPSES) continue;
        const std::string name = "full_" + lowerName(p);
        const PacketType type = p.type;
        std::vector<w::Rect> shapes;
        for (int i = 0; i < 255; i++) {
            // Mostly inside the window, some across its edges, a few of every size.
            w::Rect s{s16(-32, 288), s16(-32, 288), u16(i % 16 == 0 ? 65536 : 96), u16(96), color()};
            if (i % 51 == 0) s.w = s.h = 0;
            shapes.push_back(s);
        }
        out.emplace_back(name, join({big, w::fillScreen(blue), w::shapes(type, shapes), w::refresh()}));
    }

    // A full-window frame of noise, which LZ4 cannot shrink (256 KB on the
    // wire), and one of large tiles that it shrinks to 1 KB.
    Bytes noise(256 * 256 * 4);
    for (std::uint8_t& b : noise) b = static_cast<std::uint8_t>(random());
    out.emplace_back("image_noise", join({big, w::rgbaImage(noise, 0, 0, 256, 256), w::refresh()}));
    Bytes tiles;
    for (int y = 0; y < 192; y++) {
        for (int x = 0; x < 256; x++)
            tiles.insert(tiles.end(), {std::uint8_t(x & 0xE0), std::uint8_t(y & 0xE0), 0x40, 0xFF});
    }
    out.emplace_back("image_tiles", join({big, w::rgbaImage(tiles, 0, 32, 256, 192),
                                          w::rgbaImage(tiles, -100, -50, 256, 192), w::refresh()}));

    // 64 KB of a 440 Hz tone in one chunk, then the same in 4 KB chunks.
    Bytes tone(64 * 1024);
    for (std::size_t i = 0; i < tone.size(); i++)
        tone[i] = static_cast<std::uint8_t>(128 + 100 * std::sin(i * 2 * M_PI * 440 / AUDIO_FREQUENCY));
    std::vector<Bytes> chunks;
    for (std::size_t at = 0; at < tone.size(); at += 4096)
        chunks.push_back(w::audio(Bytes(tone.begin() + at, tone.begin() + at + 4096)));
    out.emplace_back("audio_64k", w::audio(tone));
    out.emplace_back("audio_chunks", join(chunks));

    // The longest title: UTF-8 cut in the middle of a character, and one with
    // a NUL inside.
    std::string title = "x";
    while (title.size() < 255) title += "\xE2\x9C\x93";
    title.resize(255);
    out.emplace_back("titles", join({w::setWindowTitle(title), w::setWindowTitle(std::string("ab\0cd", 5)),
                                     w::refresh()}));

    // One frame of a game: everything in one stream, replies interleaved.
    std::vector<w::Rect> few;
    for (int i = 0; i < 8; i++) few.push_back({s16(0, 256), s16(0, 256), u16(40), u16(40), color()});
    out.emplace_back("frame", join({big, w::fillScreen(green), w::rgbaImage(rgba(8, 8), 100, 100, 8, 8),
                                    w::fillRects(few), w::drawRects(few), w::shapes(PKT_FILL_ELLIPSES, few),
                                    w::shapes(PKT_DRAW_ELLIPSES, few), w::points({{5, 5}, {6, 6}}, blue),
                                    w::getKeyboard(), w::audio(Bytes(tone.begin(), tone.begin() + 735)),
                                    w::getMouse(), w::setWindowPosition(5, 5), w::refresh()}));
    return out;
}

// libFuzzer's dictionary: one quoted entry per line, bytes outside printable
// ASCII written \xNN.
std::string dictionaryEntry(const std::string& name, const Bytes& bytes) {
    std::string line = name + "=\"";
    for (std::uint8_t b : bytes) {
        char hex[5];
        std::snprintf(hex, sizeof(hex), "\\x%02X", b);
        line += (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') ? std::string(1, char(b)) : hex;
    }
    return line + "\"\n";
}

std::vector<std::pair<std::string, Bytes>> dictionary() {
    std::vector<std::pair<std::string, Bytes>> out;
    // One entry per type of the packet table: "type_fill_rects" for PKT_FILL_RECTS.
    std::vector<std::pair<std::string, std::uint8_t>> types;
    for (const w::PacketInfo& p : w::PACKETS) types.emplace_back(lowerName(p), p.type);
    for (const auto& [name, type] : types) out.emplace_back("type_" + std::string(name), Bytes{type});

    // Headers up to the first record or payload byte.
    auto head = [](Bytes b, std::size_t n) {
        b.resize(n);
        return b;
    };
    // The header of a full batch of every packet that counts records.
    for (const w::PacketInfo& p : w::PACKETS) {
        if (p.countWidth == 1 && p.recordLen > 1)
            out.emplace_back(lowerName(p) + "_255", head(fuzzing::tablePacket(p, 255, 0xFF, 0), p.fixed));
    }
    out.emplace_back("image_header_4x4", w::lz4ImageHeader(20, 64, 0, 0, 4, 4));
    out.emplace_back("image_header_256x256", w::lz4ImageHeader(4096, 256 * 256 * 4, 0, 0, 256, 256));
    out.emplace_back("image_tiny", w::rgbaImage(rgba(1, 1), 0, 0, 1, 1));
    out.emplace_back("audio_header_4k", head(w::audio(Bytes(4096)), 5));
    out.emplace_back("title_header_255", head(w::setWindowTitle(std::string(255, ' ')), 2));
    out.emplace_back("window_size_256", w::setWindowSize(256, 256));
    out.emplace_back("window_size_max", w::setWindowSize(65535, 65535));

    // Field values at the edges.
    out.emplace_back("u16_max", w::Writer().u16(0xFFFF).take());
    out.emplace_back("s16_min", w::Writer().s16(-32768).take());
    out.emplace_back("s16_max", w::Writer().s16(32767).take());
    out.emplace_back("u16_256", w::Writer().u16(256).take());
    out.emplace_back("u32_recv_max", w::Writer().u32(0x7FFFFFFFu).take());
    out.emplace_back("u32_recv_max_plus_1", w::Writer().u32(0x80000000u).take());
    out.emplace_back("u32_max", w::Writer().u32(0xFFFFFFFFu).take());
    out.emplace_back("u32_64k", w::Writer().u32(0x10000u).take());
    out.emplace_back("u32_256x256x4", w::Writer().u32(256 * 256 * 4).take());
    return out;
}

// ---------------------------------------------------------------- the server's targets

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// fuzz_server_replies: the mode byte, up to eight calls (three bits each,
// as the target numbers them), then the client's chunks, each sent once the
// server has asked for as many replies as chunks came before it (the first
// one at once): a length byte and the bytes.
enum Call { PRESENT, KEYBOARD, MOUSE, DRAW, LATEST_KEYBOARD, LATEST_MOUSE, DRAW_MORE, PACE };
enum Mode {
    GATE = 1,
    BALANCER = 2,
    PACED = 4,
    BYTE_CAP = 8,
    ONE_FRAME = 0x10,
    NO_MOUSE = 0x40,
    NO_INPUT = 0xC0
};
Bytes session(unsigned mode, const std::vector<Call>& calls, const std::vector<Bytes>& client) {
    unsigned ops = 0;
    for (std::size_t i = 0; i < calls.size() && i < 8; i++) ops |= unsigned(calls[i]) << (3 * i);
    Bytes out = {std::uint8_t(mode), std::uint8_t(ops), std::uint8_t(ops >> 8), std::uint8_t(ops >> 16)};
    for (const Bytes& b : client) {
        if (b.size() > 255) throw std::length_error("a chunk of more than 255 bytes");
        out.push_back(std::uint8_t(b.size()));
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

using kit::proxyV2;
// 192.0.2.7:51000 -> 198.51.100.1:7000, and 2001:db8::1:5000 -> 2001:db8::2:7000
const Bytes kTcp4 = {192, 0, 2, 7, 198, 51, 100, 1, 0xC7, 0x38, 0x1B, 0x58};
Bytes tcp6() {
    Bytes b(36, 0);
    b[0] = 0x20, b[1] = 0x01, b[2] = 0x0d, b[3] = 0xb8, b[15] = 0x01;
    b[16] = 0x20, b[17] = 0x01, b[18] = 0x0d, b[19] = 0xb8, b[31] = 0x02;
    b[32] = 0x13, b[33] = 0x88, b[34] = 0x1B, b[35] = 0x58;
    return b;
}
Bytes withTlvs(Bytes body) {
    const Bytes tlvs = {0x04, 0x00, 0x03, 'a',  'b',  'c',                // NOOP
                        0x01, 0x00, 0x02, 'h',  '2',                      // ALPN
                        0x20, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00};  // SSL, no sub-TLVs
    body.insert(body.end(), tlvs.begin(), tlvs.end());
    return body;
}

std::vector<std::pair<std::string, Bytes>> serverSeeds() {
    std::vector<std::pair<std::string, Bytes>> out;
    const Bytes greeting = text(GREETING), keepAlive = w::keepAlive();
    const Bytes keys = w::keyboardReport({KEY_A, KEY_SPACE}), noKeys = w::keyboardReport({});
    const Bytes pointer = w::mouseReport(10, 300, MOUSE_LEFT);
    const std::string v1 = "PROXY TCP4 192.0.2.7 198.51.100.1 51000 7000\r\n";
    const Bytes v2tcp6 = proxyV2(0x21, 0x21, tcp6());

    // One chunk a reply: each goes once the server has asked for it.
    auto frames = [&](std::vector<Bytes> first, int n, const std::vector<Bytes>& each) {
        for (int i = 0; i < n; i++) first.insert(first.end(), each.begin(), each.end());
        return first;
    };
    const std::vector<Bytes> frame = {keepAlive, keys, pointer};

    // The session's paths, through a socket pair.
    out.emplace_back("server_replies/paced_latest", session(PACED,
                                                            {PRESENT, LATEST_KEYBOARD, LATEST_MOUSE, PRESENT,
                                                             LATEST_KEYBOARD, PRESENT, LATEST_MOUSE, PRESENT},
                                                            frames({greeting}, 4, frame)));
    out.emplace_back(
        "server_replies/paced_then_not",
        session(PACED, {PRESENT, PRESENT, PACE, PRESENT, PACE, PRESENT}, frames({greeting}, 4, frame)));
    out.emplace_back("server_replies/paced_keyboard_only",
                     session(PACED | NO_MOUSE, {PRESENT, PRESENT, LATEST_KEYBOARD, PRESENT},
                             {greeting, keepAlive, keys, keepAlive, noKeys, keepAlive, keys}));
    out.emplace_back("server_replies/paced_reply_out_of_turn",
                     session(PACED, {PRESENT, PRESENT, PRESENT}, {greeting, keepAlive, pointer, keys}));
    out.emplace_back("server_replies/byte_cap",
                     session(BYTE_CAP, {DRAW, PRESENT, DRAW_MORE, PRESENT, DRAW_MORE, KEYBOARD},
                             frames({greeting}, 2, frame)));
    out.emplace_back(
        "server_replies/byte_cap_one_frame",
        session(BYTE_CAP | ONE_FRAME | NO_INPUT, {PRESENT, DRAW_MORE, PRESENT, DRAW_MORE, PRESENT},
                {greeting, keepAlive, keepAlive, keepAlive}));
    out.emplace_back(
        "server_replies/latest_before_any",
        session(NO_INPUT, {LATEST_KEYBOARD, LATEST_MOUSE, PRESENT, LATEST_KEYBOARD}, {greeting, keepAlive}));
    out.emplace_back(
        "server_replies/replies_at_once",
        session(0, {PRESENT, PRESENT, PRESENT}, {greeting, w::concat({keepAlive, keys, pointer})}));

    // Through the gate: a greeting, a balancer's header and then a
    // greeting, and what the gate must refuse or only count.
    out.emplace_back("server_replies/gate_greeting",
                     session(GATE, {PRESENT, PRESENT, KEYBOARD}, frames({greeting}, 2, frame)));
    out.emplace_back("server_replies/gate_proxy_v1",
                     session(GATE | BALANCER, {PRESENT, LATEST_KEYBOARD, PRESENT},
                             frames({w::concat({text(v1), greeting})}, 2, frame)));
    out.emplace_back("server_replies/gate_proxy_v1_split",
                     session(GATE | BALANCER, {PRESENT},
                             frames({text(v1.substr(0, 20)), text(v1.substr(20)), greeting}, 1, frame)));
    out.emplace_back(
        "server_replies/gate_proxy_v1_tcp6",
        session(GATE | BALANCER, {PRESENT},
                frames({text("PROXY TCP6 2001:db8::1 2001:db8::2 5000 7000\r\n" + std::string(GREETING))}, 1,
                       frame)));
    out.emplace_back("server_replies/gate_proxy_v1_unknown",
                     session(GATE | BALANCER, {PRESENT}, frames({text("PROXY UNKNOWN\r\nVC1")}, 1, frame)));
    out.emplace_back("server_replies/gate_proxy_v2_tcp4",
                     session(GATE | BALANCER | PACED, {PRESENT, PRESENT},
                             frames({w::concat({proxyV2(0x21, 0x11, kTcp4), greeting})}, 2, frame)));
    out.emplace_back(
        "server_replies/gate_proxy_v2_tcp6_tlvs",
        session(GATE | BALANCER, {PRESENT},
                frames({w::concat({proxyV2(0x21, 0x21, withTlvs(tcp6())), greeting})}, 1, frame)));
    out.emplace_back("server_replies/gate_proxy_v2_local",
                     session(GATE | BALANCER, {PRESENT},
                             frames({w::concat({proxyV2(0x20, 0x00, {}), greeting})}, 1, frame)));
    out.emplace_back("server_replies/gate_proxy_header_only", session(GATE | BALANCER, {}, {text(v1)}));
    out.emplace_back("server_replies/gate_proxy_cut", session(GATE | BALANCER, {}, {text(v1.substr(0, 20))}));
    out.emplace_back("server_replies/gate_proxy_missing",
                     session(GATE | BALANCER, {PRESENT}, frames({greeting}, 1, frame)));
    out.emplace_back("server_replies/gate_proxy_untrusted",
                     session(GATE, {PRESENT}, frames({w::concat({text(v1), greeting})}, 1, frame)));
    out.emplace_back("server_replies/gate_health_check", session(GATE | BALANCER, {}, {}));
    out.emplace_back("server_replies/gate_greeting_cut", session(GATE, {}, {text("VC")}));

    // PROXY headers in every shape.
    out.emplace_back("proxy_header/v1_tcp4", text(v1));
    out.emplace_back("proxy_header/v1_tcp4_then_greeting", w::concat({text(v1), greeting}));
    out.emplace_back("proxy_header/v1_tcp6", text("PROXY TCP6 2001:db8::1 2001:db8::2 5000 7000\r\n"));
    out.emplace_back(
        "proxy_header/v1_tcp6_longest",
        text("PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
             "65535 65535\r\n"));
    out.emplace_back("proxy_header/v1_tcp6_mapped", text("PROXY TCP6 ::ffff:192.0.2.7 ::1 1 2\r\n"));
    out.emplace_back("proxy_header/v1_unknown", text("PROXY UNKNOWN\r\n"));
    out.emplace_back("proxy_header/v1_unknown_addresses", text("PROXY UNKNOWN ffff:: ffff:: 1 2\r\n"));
    out.emplace_back("proxy_header/v1_truncated", text(v1.substr(0, 30)));
    out.emplace_back("proxy_header/v1_without_crlf", text("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n"));
    out.emplace_back("proxy_header/v1_oversized", text("PROXY TCP4 " + std::string(120, '1') + "\r\n"));
    out.emplace_back("proxy_header/v1_bad_port", text("PROXY TCP4 1.2.3.4 5.6.7.8 65536 01\r\n"));
    out.emplace_back("proxy_header/v1_wrong_family", text("PROXY TCP4 ::1 ::1 1 2\r\n"));
    out.emplace_back("proxy_header/v2_tcp4", proxyV2(0x21, 0x11, kTcp4));
    out.emplace_back("proxy_header/v2_tcp6", proxyV2(0x21, 0x21, tcp6()));
    out.emplace_back("proxy_header/v2_tcp4_tlvs", proxyV2(0x21, 0x11, withTlvs(kTcp4)));
    out.emplace_back("proxy_header/v2_tcp6_tlvs_then_greeting",
                     w::concat({proxyV2(0x21, 0x21, withTlvs(tcp6())), greeting}));
    out.emplace_back("proxy_header/v2_local", proxyV2(0x20, 0x00, {}));
    out.emplace_back("proxy_header/v2_local_with_body", proxyV2(0x20, 0x11, kTcp4));
    out.emplace_back("proxy_header/v2_unix", proxyV2(0x21, 0x31, Bytes(216, 0)));
    out.emplace_back("proxy_header/v2_udp", proxyV2(0x21, 0x12, kTcp4));
    out.emplace_back("proxy_header/v2_tcp4_short",
                     proxyV2(0x21, 0x11, Bytes(kTcp4.begin(), kTcp4.begin() + 8)));
    out.emplace_back("proxy_header/v2_truncated", Bytes(v2tcp6.begin(), v2tcp6.begin() + 30));
    out.emplace_back("proxy_header/v2_signature_cut", Bytes(kit::kProxyV2Signature, kit::kProxyV2Signature + 7));
    out.emplace_back("proxy_header/v2_oversized", proxyV2(0x21, 0x11, Bytes(1009, 0)));
    out.emplace_back("proxy_header/v2_largest", proxyV2(0x21, 0x11, withTlvs(Bytes(1008 - 19, 7))));
    out.emplace_back("proxy_header/v2_version_1", proxyV2(0x11, 0x11, kTcp4));
    out.emplace_back("proxy_header/v2_command_2", proxyV2(0x22, 0x11, kTcp4));
    out.emplace_back("proxy_header/greeting", greeting);

    // What a health checker (or anyone) sends the status port.
    out.emplace_back("status_port/get_healthz", text("GET /healthz HTTP/1.1\r\n\r\n"));
    out.emplace_back("status_port/get_metrics_headers",
                     text("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9100\r\nUser-Agent: Prometheus/2.45\r\n"
                          "Accept: text/plain;version=0.0.4\r\n\r\n"));
    out.emplace_back("status_port/head_healthz", text("HEAD /healthz HTTP/1.0\r\n\r\n"));
    out.emplace_back("status_port/get_query", text("GET /metrics?name[]=x HTTP/1.1\r\nHost: a\r\n\r\n"));
    out.emplace_back("status_port/request_line_only", text("GET /healthz HTTP/1.1\r\n"));
    out.emplace_back("status_port/split_line", text("GET /hea"));
    out.emplace_back("status_port/body_after",
                     text("POST /healthz HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody"));
    out.emplace_back("status_port/bare_lf", text("GET /healthz HTTP/1.1\n\n"));
    out.emplace_back("status_port/http2_preface", text("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
    out.emplace_back("status_port/absolute_target", text("GET http://a/healthz HTTP/1.1\r\n\r\n"));
    out.emplace_back("status_port/two_spaces", text("GET  /healthz HTTP/1.1\r\n\r\n"));
    out.emplace_back("status_port/oversized",
                     text("GET /healthz HTTP/1.1\r\nX-Pad: " + std::string(4100, 'a') + "\r\n\r\n"));
    out.emplace_back("status_port/oversized_no_end", text("GET /" + std::string(4200, 'a')));
    out.emplace_back("status_port/junk",
                     Bytes{0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC, 0x03, 0x03});
    return out;
}

bool writeAll(const char* argv0, const std::string& dir,
              const std::vector<std::pair<std::string, Bytes>>& all) {
    for (const auto& [name, bytes] : all) {
        std::string path = dir + "/" + name;
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!f) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv0, path.c_str());
            return false;
        }
        std::printf("%s: %zu bytes\n", path.c_str(), bytes.size());
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--server")
        return writeAll(argv[0], argv[2], serverSeeds()) ? 0 : 1;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DIRECTORY DICTIONARY\n       %s --server CORPUS\n", argv[0], argv[0]);
        return 2;
    }
    for (const auto& [name, bytes] : seeds()) {
        std::string path = std::string(argv[1]) + "/" + name;
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!f) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], path.c_str());
            return 1;
        }
        std::printf("%s: %zu bytes\n", path.c_str(), bytes.size());
    }
    std::ofstream dict(argv[2]);
    dict << "# libFuzzer dictionary of fuzz_packets, written by fuzz_make_seeds.\n";
    for (const auto& [name, bytes] : dictionary()) dict << dictionaryEntry(name, bytes);
    if (!dict) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    return 0;
}
