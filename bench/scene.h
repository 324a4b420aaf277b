// What the benchmarks draw and play: one set of images, records and samples,
// made once from a fixed seed. The client gets them as packets from the wire
// encoder; the in-process limits make the same SDL and liblz4 calls on them.
#pragma once

#include <vector>

#include "vellitor/encode.h"

namespace bench {

namespace proto = vellitor::protocol;
using proto::Bytes;

constexpr int kWidth = 640, kHeight = 480;
constexpr int kRecordsPerPacket = 255;
constexpr int kPacketsPerFrame = 16;  // shape and point packets between two refreshes

struct PointBatch {
    proto::Color color;
    std::vector<proto::Point> points;
};

struct Scene {
    Bytes imageRgba;   // kWidth x kHeight RGBA: gradients, noise and a translucent band
    Bytes imageBlock;  // its raw LZ4 block
    std::vector<std::vector<proto::Rect>> rects;     // kPacketsPerFrame batches of 4 to 32 pixel sides
    std::vector<std::vector<proto::Rect>> ellipses;  // kPacketsPerFrame batches of radii 2 to 16
    std::vector<PointBatch> points;                  // kPacketsPerFrame batches anywhere in the window
    Bytes audioChunk;                                // 4096 samples

    Scene();

    // One frame of each workload, as packets, ending in PKT_REFRESH.
    Bytes imageFrame() const;
    Bytes shapeFrame(vellitor::protocol::PacketType type) const;
    Bytes pointFrame() const;
};

}  // namespace bench
