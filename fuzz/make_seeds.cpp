// Writes the seed inputs of fuzz_packets: short, valid server streams that
// between them reach every handler and its main branches, so the fuzzer starts
// from real packets rather than from noise.
//
//   fuzz_make_seeds DIRECTORY     (the committed seeds: fuzz/corpus/packets)
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "vellitor/encode.h"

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

std::vector<std::pair<std::string, Bytes>> seeds() {
    const w::Color red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255};
    std::vector<std::pair<std::string, Bytes>> out;

    out.emplace_back("draw", join({w::fillScreen(blue), w::points(red, {{1, 1}, {-1, 5}, {63, 47}}),
                                   w::fillRects({{2, 2, 10, 8, green}, {-5, -5, 65535, 3, red}}),
                                   w::drawRects({{4, 4, 20, 10, red}}),
                                   w::fillEllipses({{30, 20, 6, 4, green}, {30, 20, 40000, 4, red}}),
                                   w::drawEllipses({{30, 20, 10, 0, blue}}), w::refresh()}));
    out.emplace_back("empty_batches", join({w::points(red, {}), w::fillRects({}), w::drawEllipses({}),
                                            w::refresh(), w::refresh()}));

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

    // Types without a handler, then packets cut off by the end of the stream.
    out.emplace_back("unknown_and_cut", join({Bytes{0x08, 0x09, 0x0B, 0x7F, 0x82, 0xC3, 0xFF},
                                              w::fillScreen(red), Bytes{PKT_POINTS, 3, 1, 2, 3, 0, 0}}));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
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
    return 0;
}
