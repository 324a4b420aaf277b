// make_recordings DIR: writes the sessions that the web tests replay into
// both clients and compare frame by frame. Every packet type is used, with
// the edge values of the wire format: positions at -32768 and 32767, sizes of
// 0 and 65535, radii from 0 to the largest, images that are clipped, skipped,
// translucent or broken, and types without a handler.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "framer.h"
#include "recording.h"
#include "vellitor/encode.h"
#include "vellitor/protocol.h"

using namespace vellitor::protocol;  // PKT_*, KEEP_ALIVE, the record lengths, ...

namespace {

using namespace vellitor;
using protocol::Bytes;
using protocol::Color;
using protocol::Point;
using protocol::Rect;
namespace proto = vellitor::protocol;
namespace rec = vellitor::recording;

// Writes one session: the greeting and hello, then packets, each followed by
// the reply the client owes for it.
class Session {
public:
    Session(const std::string& path, std::uint16_t w, std::uint16_t h) : writer_(path), framer_(writer_) {
        writer_.start(0);
        const std::uint8_t greeting[3] = {'V', 'C', '1'};
        framer_.client(++t_, greeting, 3);
        server(proto::serverHello(w, h));
    }

    void send(const Bytes& packet) {
        server(packet);
        const std::uint8_t type = packet[0];
        Bytes reply;
        if (type == PKT_REFRESH) reply = proto::keepAlive();
        if (type == PKT_GET_KEYBOARD) reply = proto::keyboardReport({});  // no key held
        if (type == PKT_GET_MOUSE) reply = proto::mouseReport(0, 0, 0);   // at the origin, no button
        if (!reply.empty()) framer_.client(++t_, reply.data(), reply.size());
    }

    // Bytes with no reply due (types without a handler).
    void raw(const Bytes& b) { server(b); }

    void finish() {
        if (!framer_.error().empty() || !framer_.finish(rec::END_SERVER_CLOSED, ++t_)) {
            std::fprintf(stderr, "make_recordings: %s\n", framer_.error().c_str());
            std::exit(1);
        }
    }

private:
    void server(const Bytes& b) { framer_.server(++t_, b.data(), b.size()); }

    rec::Writer writer_;
    rec::Framer framer_;
    std::uint64_t t_ = 0;
};

Color c(int r, int g, int b) { return Color{(std::uint8_t)r, (std::uint8_t)g, (std::uint8_t)b}; }
Rect s(int x, int y, int w, int h, Color col) {
    return Rect{(std::int16_t)x, (std::int16_t)y, (std::uint16_t)w, (std::uint16_t)h, col};
}

void shapes(const std::string& dir) {
    Session s_(dir + "/shapes.vrec", 640, 480);
    // Points at the corners, just outside, and at the ends of the s16 range.
    s_.send(proto::fillScreen(c(10, 20, 30)));
    s_.send(proto::points({{0, 0},
                           {639, 0},
                           {0, 479},
                           {639, 479},
                           {-1, 5},
                           {640, 5},
                           {5, -1},
                           {5, 480},
                           {-32768, -32768},
                           {32767, 32767},
                           {320, 240}},
                          c(255, 255, 0)));
    s_.send(proto::points({}, c(1, 2, 3)));
    std::vector<Point> many;
    for (int i = 0; i < 255; i++) many.push_back(Point{(std::int16_t)(i * 2), (std::int16_t)(100 + i % 17)});
    s_.send(proto::points(many, c(0, 255, 128)));
    s_.send(proto::refresh());

    // Filled rectangles: ordinary, zero-sized (one pixel wide on the native
    // renderer), as large as the wire allows, and off every edge.
    s_.send(
        proto::fillRects({s(10, 10, 50, 30, c(200, 0, 0)), s(70, 10, 0, 30, c(0, 200, 0)),
                          s(80, 10, 30, 0, c(0, 0, 200)), s(90, 20, 0, 0, c(255, 255, 255)),
                          s(-20, 50, 40, 20, c(100, 100, 0)), s(620, 50, 40, 20, c(0, 100, 100)),
                          s(300, -10, 20, 20, c(100, 0, 100)), s(300, 470, 20, 20, c(50, 150, 250)),
                          s(-32768, 460, 65535, 5, c(30, 60, 90)), s(635, 0, 65535, 65535, c(9, 99, 199))}));
    // Outlines: the same cases, and the 1 and 2 pixel ones.
    s_.send(proto::drawRects({s(10, 100, 50, 30, c(255, 0, 0)), s(70, 100, 1, 1, c(0, 255, 0)),
                              s(80, 100, 1, 10, c(0, 0, 255)), s(90, 100, 10, 1, c(255, 255, 0)),
                              s(110, 100, 2, 2, c(255, 0, 255)), s(120, 100, 0, 0, c(0, 255, 255)),
                              s(130, 100, 0, 10, c(255, 128, 0)), s(140, 100, 10, 0, c(128, 255, 0)),
                              s(-5, 150, 20, 20, c(200, 200, 200)), s(630, 150, 20, 20, c(150, 150, 150)),
                              s(-32768, -32768, 65535, 65535, c(77, 88, 99)),
                              s(200, 200, 65535, 3, c(1, 200, 3))}));
    s_.send(proto::fillRects({}));
    s_.send(proto::refresh());
    s_.send(proto::refresh());  // nothing drawn since: the same frame again
    s_.finish();
}

void ellipses(const std::string& dir) {
    Session s_(dir + "/ellipses.vrec", 640, 480);
    const std::vector<std::pair<int, int>> radii = {{0, 0},  {0, 7},  {7, 0},   {1, 1},  {2, 1},
                                                    {1, 2},  {3, 3},  {5, 2},   {2, 5},  {8, 8},
                                                    {13, 4}, {4, 13}, {20, 11}, {31, 30}};
    for (int filled = 0; filled < 2; filled++) {
        std::vector<Rect> small;
        int x = 20;
        for (auto [rx, ry] : radii) {
            small.push_back(s(x, 40 + (filled ? 200 : 0), rx, ry, c(255 - x / 3, 100 + rx * 4, 50 + ry * 6)));
            x += 2 * rx + 12;
        }
        // Overscan 4, 2 and 1; clipped at each edge; off the window.
        small.push_back(s(320, 120 + (filled ? 200 : 0), 200, 50, c(0, 180, 255)));
        small.push_back(s(320, 120 + (filled ? 200 : 0), 300, 60, c(255, 80, 0)));
        small.push_back(s(320, 120 + (filled ? 200 : 0), 600, 90, c(90, 255, 90)));
        small.push_back(s(0, 0, 40, 30, c(200, 200, 0)));
        small.push_back(s(639, 479, 25, 45, c(0, 200, 200)));
        small.push_back(s(-100, 100, 30, 30, c(255, 0, 0)));
        small.push_back(s(100, 100, 32768, 10, c(255, 0, 0)));  // negative radius: nothing
        small.push_back(s(100, 100, 10, 65535, c(255, 0, 0)));
        small.push_back(s(-32768, 32767, 5, 5, c(255, 255, 255)));
        s_.send(filled ? proto::shapes(PKT_FILL_ELLIPSES, small) : proto::shapes(PKT_DRAW_ELLIPSES, small));
    }
    s_.send(proto::refresh());

    // Large radii, where the native arithmetic wraps in 32 bits.
    s_.send(proto::fillScreen(c(0, 0, 0)));
    s_.send(proto::shapes(PKT_DRAW_ELLIPSES,
                          {s(320, 240, 1000, 700, c(255, 255, 255)), s(320, 240, 1500, 300, c(255, 0, 255)),
                           s(10, 10, 5000, 5000, c(0, 255, 0))}));
    s_.send(proto::shapes(PKT_FILL_ELLIPSES, {s(600, 400, 1200, 1100, c(40, 40, 120))}));
    s_.send(proto::refresh());
    s_.send(proto::shapes(PKT_FILL_ELLIPSES, {s(320, 240, 32767, 32767, c(200, 100, 50))}));
    s_.send(proto::shapes(PKT_DRAW_ELLIPSES, {s(320, 240, 32767, 20000, c(50, 100, 200))}));
    s_.send(proto::refresh());
    s_.finish();
}

Bytes gradient(int w, int h, int seed, bool translucent) {
    Bytes px((std::size_t)w * h * 4);
    unsigned v = (unsigned)seed * 2654435761u;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            std::uint8_t* p = &px[((std::size_t)y * w + x) * 4];
            v = v * 1103515245u + 12345u;
            p[0] = (std::uint8_t)(x * 255 / (w > 1 ? w - 1 : 1));
            p[1] = (std::uint8_t)(y * 255 / (h > 1 ? h - 1 : 1));
            p[2] = (std::uint8_t)(v >> 16);
            p[3] = translucent ? (std::uint8_t)((x + y * 7 + (v >> 24)) & 0xFF) : 255;
        }
    return px;
}

void images(const std::string& dir) {
    Session s_(dir + "/images.vrec", 320, 240);
    s_.send(proto::fillScreen(c(40, 80, 160)));
    s_.send(proto::fillRects({s(0, 120, 320, 120, c(250, 240, 10))}));
    s_.send(proto::rgbaImage(gradient(64, 48, 1, false), 10, 10, 64, 48));
    s_.send(proto::rgbaImage(gradient(100, 80, 2, true), 60, 90, 100, 80));  // every alpha
    s_.send(proto::rgbaImage(gradient(50, 50, 3, true), -20, -30, 50, 50));  // clipped top left
    s_.send(proto::rgbaImage(gradient(80, 60, 4, true), 280, 200, 80, 60));  // clipped bottom right
    s_.send(proto::rgbaImage(gradient(30, 30, 5, true), 400, 10, 30, 30));   // outside: nothing
    s_.send(proto::rgbaImage(gradient(70, 70, 6, true), 120, 100, 70, 70));  // over the one before
    s_.send(proto::refresh());

    // Packets drawn from a block of their own making.
    const Bytes px = gradient(16, 16, 7, true);
    const Bytes block = proto::lz4Compress(px);
    s_.send(proto::lz4Image(block, 16 * 16 * 4, 200, 20, 0, 16));         // w 0: skipped
    s_.send(proto::lz4Image(block, 16 * 16 * 4, 200, 20, -32768, 16));    // w negative: skipped
    s_.send(proto::lz4Image(block, 0, 200, 20, 16, 16));                  // nothing to decode
    s_.send(proto::lz4Image(block, 16 * 16 * 4 - 1, 200, 20, 16, 16));    // too small: decoding fails
    s_.send(proto::lz4Image(Bytes{}, 16 * 16 * 4, 200, 20, 16, 16));      // empty block: fails
    s_.send(proto::lz4Image(Bytes{0x50, 1, 2, 3}, 64, 200, 20, 4, 4));    // cut-off block: fails
    s_.send(proto::lz4Image(block, 16 * 16 * 4 + 100, 220, 40, 16, 16));  // more room than needed
    s_.send(proto::lz4Image(block, 16 * 16 * 4, 240, 40, 8, 8));          // more bytes than w x h: first rows
    s_.send(proto::lz4Image(block, 16 * 16 * 4, 260, 40, 32, 32));        // fewer: not drawn
    Bytes opaque(32 * 8 * 4, 0);
    for (std::size_t i = 0; i < opaque.size(); i += 4) opaque[i] = 255, opaque[i + 3] = (i / 4) % 2 ? 0 : 255;
    s_.send(proto::rgbaImage(opaque, 0, 230, 32, 8));  // alpha 0 and 255 side by side
    s_.send(proto::refresh());
    s_.finish();
}

void window(const std::string& dir) {
    Session s_(dir + "/window.vrec", 200, 150);
    s_.send(proto::fillScreen(c(200, 30, 30)));
    s_.send(proto::setWindowTitle("first"));
    s_.send(proto::setWindowPosition(65535, 0));
    s_.send(proto::refresh());
    s_.send(proto::setWindowSize(200, 150));  // the same size: the back buffer stays
    s_.send(proto::drawRects({s(5, 5, 20, 20, c(255, 255, 255))}));
    s_.send(proto::refresh());
    s_.send(proto::setWindowSize(120, 90));  // a new size: a new, black back buffer
    s_.send(proto::fillRects({s(10, 10, 20, 20, c(0, 255, 0))}));
    s_.send(proto::refresh());
    s_.send(proto::setWindowSize(0, 0));  // refused: nothing changes
    s_.send(proto::setWindowTitle(std::string("caf\xC3\xA9\0 hidden", 12)));
    s_.send(proto::points({{119, 89}, {120, 89}}, c(255, 255, 255)));
    s_.send(proto::refresh());
    s_.finish();
}

void misc(const std::string& dir) {
    Session s_(dir + "/misc.vrec", 160, 120);
    s_.raw(Bytes{0x08, 0x09, 0xFF, 0x0B, 0x7F, 0x82, 0xBF, 0xC3});  // no handler: one byte each
    s_.send(proto::fillScreen(c(1, 2, 3)));
    s_.send(proto::audio(Bytes{}));
    s_.send(proto::audio(Bytes{0}));
    Bytes tone(44100 / 4 + 1);
    for (std::size_t i = 0; i < tone.size(); i++) tone[i] = (std::uint8_t)(128 + ((i / 50) % 2 ? 60 : -60));
    s_.send(proto::audio(tone));
    s_.send(proto::getKeyboard());
    s_.send(proto::getMouse());
    s_.send(proto::refresh());
    s_.send(proto::audio(Bytes{255, 128, 0}));
    s_.send(proto::setWindowTitle(""));
    s_.send(proto::fillRects({s(0, 0, 160, 60, c(255, 255, 255))}));
    s_.send(proto::refresh());
    s_.finish();
}

// For the benchmark: frames of a streamed 640x480 image (noise over a
// gradient, a new one each frame), and frames of 255 shapes of each kind.
void benchImages(const std::string& dir, int frames) {
    Session s_(dir + "/bench_images.vrec", 640, 480);
    for (int f = 0; f < frames; f++) {
        Bytes px = gradient(640, 480, f + 1, false);
        for (std::size_t i = 0; i < px.size(); i += 4)
            px[i + 2] = (std::uint8_t)((i / 4 + f * 3) % 251 < 200 ? 0 : px[i + 2]);
        s_.send(proto::rgbaImage(px, 0, 0, 640, 480));
        s_.send(proto::refresh());
    }
    s_.finish();
}

void benchShapes(const std::string& dir, int frames) {
    Session s_(dir + "/bench_shapes.vrec", 640, 480);
    for (int f = 0; f < frames; f++) {
        s_.send(proto::fillScreen(c(f % 256, 0, 40)));
        std::vector<Rect> rects, ellipses;
        for (int i = 0; i < 255; i++) {
            int x = (i * 37 + f * 5) % 640, y = (i * 53 + f * 3) % 480;
            rects.push_back(s(x, y, 10 + i % 40, 8 + i % 30, c(i, 255 - i, (i * 7) % 256)));
            ellipses.push_back(s(x, y, 4 + i % 20, 3 + i % 15, c(255 - i, i, (i * 11) % 256)));
        }
        s_.send(proto::fillRects(rects));
        s_.send(proto::drawRects(rects));
        s_.send(proto::shapes(PKT_FILL_ELLIPSES, ellipses));
        s_.send(proto::shapes(PKT_DRAW_ELLIPSES, ellipses));
        s_.send(proto::refresh());
    }
    s_.finish();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--bench") {
        const int frames = std::atoi(argv[3]);
        benchImages(argv[2], frames);
        benchShapes(argv[2], frames);
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_recordings DIR | make_recordings --bench DIR FRAMES\n");
        return 2;
    }
    const std::string dir = argv[1];
    shapes(dir);
    ellipses(dir);
    images(dir);
    window(dir);
    misc(dir);
    return 0;
}
