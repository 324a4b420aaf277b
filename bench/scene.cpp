/*
 * Generates pseudo-random drawing data once, in the constructor, and encodes it into wire packets
 * on demand. The pixels, the shape batches and the points all draw from one generator in turn, so
 * the order of the draws decides the contents. The frame methods only read what is stored and end
 * their packets with a refresh, whose one reply lets a caller count finished frames.
 */
#include "scene.h"

#include <random>

using namespace vellitor::protocol;  // PKT_*, KEEP_ALIVE, the record lengths, ...

namespace bench {

Scene::Scene() {
    std::mt19937 rng(20240611);
    auto uniform = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

    // Smooth areas compress, the noisy quarter does not: about a third of the
    // raw size, like a game frame with some texture in it.
    imageRgba.resize(static_cast<std::size_t>(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            std::uint8_t* p = &imageRgba[(static_cast<std::size_t>(y) * kWidth + x) * 4];
            bool noisy = x >= kWidth / 2 && y >= kHeight / 2;
            // Outside the noisy quarter red grows to the right and green downwards: x = 160 gives
            // 160 * 255 / 640 = 63. Inside it each pixel takes two draws, so a new image size also
            // changes the shapes made later.
            p[0] = static_cast<std::uint8_t>(noisy ? uniform(0, 255) : x * 255 / kWidth);
            p[1] = static_cast<std::uint8_t>(noisy ? uniform(0, 255) : y * 255 / kHeight);
            // Squares of 32 pixels alternate: pixel (40, 10) is in column 1, row 0, and 1 ^ 0 is
            // odd, so it gets 200.
            p[2] = static_cast<std::uint8_t>(((x / 32) ^ (y / 32)) & 1 ? 200 : 40);
            p[3] = static_cast<std::uint8_t>(y >= 200 && y < 260 ? 128 : 255);
        }
    }
    imageBlock = proto::lz4Compress(imageRgba);

    auto color = [&] {
        return proto::Color{static_cast<std::uint8_t>(uniform(0, 255)),
                           static_cast<std::uint8_t>(uniform(0, 255)),
                           static_cast<std::uint8_t>(uniform(0, 255))};
    };
    for (int b = 0; b < kPacketsPerFrame; ++b) {
        std::vector<proto::Rect> r, e;
        PointBatch pts{color(), {}};
        for (int i = 0; i < kRecordsPerPacket; ++i) {
            // Positions from -16 let some rectangles hang over the left or top edge.
            r.push_back({static_cast<std::int16_t>(uniform(-16, kWidth - 1)),
                         static_cast<std::int16_t>(uniform(-16, kHeight - 1)),
                         static_cast<std::uint16_t>(uniform(4, 32)),
                         static_cast<std::uint16_t>(uniform(4, 32)), color()});
            e.push_back({static_cast<std::int16_t>(uniform(0, kWidth - 1)),
                         static_cast<std::int16_t>(uniform(0, kHeight - 1)),
                         static_cast<std::uint16_t>(uniform(2, 16)),
                         static_cast<std::uint16_t>(uniform(2, 16)), color()});
            pts.points.push_back({static_cast<std::int16_t>(uniform(0, kWidth - 1)),
                                  static_cast<std::int16_t>(uniform(0, kHeight - 1))});
        }
        rects.push_back(std::move(r));
        ellipses.push_back(std::move(e));
        points.push_back(std::move(pts));
    }

    audioChunk.resize(4096);
    // A square wave around 128: samples 0 to 49 are 88, 50 to 99 are 168, so one period is 100
    // samples.
    for (std::size_t i = 0; i < audioChunk.size(); ++i)
        audioChunk[i] = static_cast<std::uint8_t>(128 + ((i / 50) % 2 ? 40 : -40));
}

Bytes Scene::imageFrame() const {
    proto::Writer w;
    w.bytes(proto::lz4Image(imageBlock, static_cast<std::uint32_t>(imageRgba.size()), 0, 0, kWidth, kHeight));
    w.bytes(proto::refresh());
    return w.take();
}

Bytes Scene::shapeFrame(PacketType type) const {
    // Any type other than the two rectangle ones takes the ellipse batches.
    const auto& batches = type == PKT_FILL_RECTS || type == PKT_DRAW_RECTS ? rects : ellipses;
    proto::Writer w;
    for (const auto& b : batches) w.bytes(proto::shapes(type, b));
    w.bytes(proto::refresh());
    return w.take();
}

Bytes Scene::pointFrame() const {
    proto::Writer w;
    for (const auto& b : points) w.bytes(proto::points(b.points, b.color));
    w.bytes(proto::refresh());
    return w.take();
}

}  // namespace bench
