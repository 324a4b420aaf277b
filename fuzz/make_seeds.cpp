// Writes the seed inputs of fuzz_packets: valid server streams that between
// them reach every handler and its main branches, so the fuzzer starts from
// real packets rather than from noise; among them the largest batches, a
// window-sized image and a long audio chunk, which mutation alone would take
// very long to grow. Also writes the libFuzzer dictionary: the type bytes,
// packet headers and the field values at the edges.
//
//   fuzz_make_seeds DIRECTORY DICTIONARY
//   (the committed ones: fuzz/corpus/packets fuzz/packets.dict)
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DIRECTORY DICTIONARY\n", argv[0]);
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
