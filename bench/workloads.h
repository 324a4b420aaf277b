// The client's side of each benchmark: the real binary on loopback, driven
// through the wire encoder.
#pragma once

#include <string>
#include <vector>

#include "scene.h"

namespace bench {

// A streamed workload: the rate, and where the client's time went meanwhile.
// On a shared machine a client that is never short of data is either on a
// CPU or waiting for one.
struct Streamed {
    double rate = 0;
    double onCpu = 0;       // share of the time on a CPU (all threads)
    double waitingCpu = 0;  // share of the time runnable, waiting for a CPU (main thread)
};

struct ClosedLoop {
    double framesPerSecond = 0;
    std::vector<double> roundTripsUs;
};

struct RestCost {
    double cpuShare = 0;       // of one core, from the threads' schedstat (ns)
    double cpuShareTicks = 0;  // the same from /proc/PID/stat (10 ms ticks)
};

struct SessionMemory {
    long packets = 0;
    double seconds = 0;
    long startKb = 0;           // after the first frame
    long warmKb = 0;            // after the first tenth of the packets and 600 frames
    long peakKb = 0;            // highest after warm-up
    long endKb = 0;             // after the last packet
    long samples = 0;           // RSS readings taken
    std::vector<long> curveKb;  // a reading at each tenth of the session
};

class ClientBench {
public:
    ClientBench(std::string binary, const Scene& scene) : binary_(std::move(binary)), scene_(scene) {}

    // Full-window images streamed with their refreshes; KEEP_ALIVEs read on
    // another thread. Frames per second.
    Streamed streamedFrames(double seconds);
    // One image and refresh at a time, each waiting for its KEEP_ALIVE.
    ClosedLoop closedLoopFrames(double seconds);
    // kPacketsPerFrame packets of 255 records and a refresh, streamed. Records per second.
    Streamed shapeRecords(vellitor::protocol::PacketType type, double seconds);
    Streamed points(double seconds);
    // Mouse-report round trips of an idle client, in microseconds.
    std::vector<double> idleRequests(double seconds);
    // The same while a packet of 255 filled rectangles arrives every 2 ms (a
    // refresh after every 16): a fraction of what the client can draw, so the
    // figure is the wait behind a packet in progress, not a growing backlog.
    std::vector<double> busyRequests(double seconds);
    // PKT_AUDIO chunks of 4096 bytes until `bytes` are sent; MB/s accepted.
    Streamed audio(std::size_t bytes);
    // CPU share of a client that has drawn one frame and then waits.
    RestCost atRest(double seconds);
    // A paced mixed session: `packets` packets of every kind over `seconds`.
    SessionMemory mixedSession(long packets, double seconds);

private:
    Streamed stream(const Bytes& frame, std::size_t replyBytes, double unitsPerFrame, int warmFrames,
                    double seconds, long maxFrames);

    std::string binary_;
    const Scene& scene_;
};

}  // namespace bench
