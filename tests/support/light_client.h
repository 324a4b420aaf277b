// A light stand-in for the client: one socket and one thread that greet,
// frame the server's packets with the wire library, answer every request at
// once (KEEP_ALIVE, the keys it is told to hold, its mouse) and note when
// each frame arrived and the colour it was cleared with. It draws nothing,
// so it keeps up with any server; it can also stop answering or stop reading
// on purpose.
//
// Plain C++ without the test framework, so the benchmarks use it too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vellitor/encode.h"

namespace vtest {

class LightClient {
public:
    using Clock = std::chrono::steady_clock;

    struct FrameSeen {
        Clock::time_point at;                            // when its PKT_REFRESH arrived
        std::optional<vellitor::protocol::Color> clear;  // its first PKT_FILL_SCREEN
    };

    // Connects to 127.0.0.1:port and greets; throws std::runtime_error when
    // it cannot connect. receiveBuffer > 0 sets SO_RCVBUF (a small one makes a
    // client that stops reading stall the sender soon).
    explicit LightClient(std::uint16_t port, int receiveBuffer = 0);
    ~LightClient();  // closes the connection and joins the thread
    LightClient(const LightClient&) = delete;
    LightClient& operator=(const LightClient&) = delete;

    // The keys its keyboard reports hold from now on: at most 253 codes,
    // else std::length_error.
    void holdKeys(std::vector<std::uint8_t> keys);
    // Answers as a client that takes this long to show each frame: every
    // KEEP_ALIVE leaves at least this long after the one before, and the
    // replies behind it wait their turn. 0 (the default): at once.
    void setFrameTime(std::chrono::microseconds t) { frameTimeUs_ = t.count(); }
    void stopAnswering() { answering_ = false; }  // reads on, answers nothing more
    void stopReading() { reading_ = false; }      // neither reads nor answers
    void close();                                 // ends the connection at once

    // The port of its own end of the connection: how a server that sees the
    // client itself (not a balancer in between) names it.
    std::uint16_t localPort() const;
    bool handshaken() const { return handshaken_; }
    bool closedByServer() const { return closedByServer_; }
    std::uint64_t bytesReceived() const { return bytes_; }
    // Bytes of whole packets received so far, by packet type.
    std::vector<std::uint64_t> bytesByType() const;
    std::uint64_t requestsAnswered() const { return answered_; }
    std::vector<FrameSeen> frames() const;
    std::size_t frameCount() const;
    // Frames received per second over the next `window` (waits that long).
    double frameRate(std::chrono::milliseconds window) const;
    std::string title() const;  // the last window title it was sent

private:
    void loop();

    int fd_ = -1;
    int waker_ = -1;
    std::atomic<bool> answering_{true}, reading_{true}, stop_{false};
    std::atomic<bool> handshaken_{false}, closedByServer_{false};
    std::atomic<std::uint64_t> bytes_{0}, answered_{0};
    std::atomic<std::int64_t> frameTimeUs_{0};
    mutable std::mutex mutex_;
    std::vector<std::uint8_t> keys_;
    std::vector<FrameSeen> frames_;
    std::vector<std::uint64_t> byType_ = std::vector<std::uint64_t>(256);
    std::string title_;
    std::thread thread_;
};

}  // namespace vtest
