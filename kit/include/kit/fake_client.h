// A scripted stand-in for the client, for the tests and the benchmarks. It
// greets, frames the server's packets with the wire library, and answers
// every request with the wire library's own reply encoders: KEEP_ALIVE, the
// keys its script holds at that keyboard report, its mouse. It draws nothing,
// so it keeps up with any server.
//
// Two layers: ClientStream and Answers read and answer a stream without any
// socket (vellitor_crowd runs thousands of them on a few epoll threads);
// FakeClient is one connection with its own thread, for tests and
// benchmarks that want a handful of players they can steer: stop answering,
// stop reading, answer late, play a key sequence.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vellitor/protocol.h"
#include "vellitor/types.h"

namespace kit {

// The server's side of one connection, packet by packet: its handshake
// answer, then whole packets. Packets of the types it keeps come whole to
// the callback; of the others only the type and size, their payloads passed
// over as they arrive without being held (an image is never buffered).
class ClientStream {
public:
    // type, size of the whole packet, and its bytes when kept (else nullptr).
    using OnPacket = std::function<void(std::uint8_t type, std::size_t size, const std::uint8_t* whole)>;

    // Kept whole by default: the title and the clear colour, small both.
    // keepAll: every packet comes whole.
    explicit ClientStream(std::vector<std::uint8_t> keep = {vellitor::protocol::PKT_SET_WINDOW_TITLE,
                                                            vellitor::protocol::PKT_FILL_SCREEN},
                          bool keepAll = false);

    // Bytes as they came. False when the handshake answer is malformed; the
    // stream is then of no further use.
    bool feed(const std::uint8_t* data, std::size_t n, const OnPacket& onPacket);
    bool handshaken() const { return handshaken_; }

private:
    bool keeps(std::uint8_t type) const;

    std::vector<std::uint8_t> keep_;
    bool keepAll_;
    std::vector<std::uint8_t> in_;  // the start of a packet not yet whole
    std::size_t skip_ = 0;          // bytes of a passed-over packet still to come
    bool handshaken_ = false;
};

// What a fake client presses: steps of held keys, each for a number of
// keyboard reports, in order; the last step holds for ever.
struct KeyStep {
    std::vector<std::uint8_t> keys;  // at most 253 codes
    std::uint64_t reports = 1;       // keyboard reports it lasts; the last step ignores it
};

// The replies of a fake client: each request type answered by the wire
// library's encoder, the keys from a script of KeySteps (optionally played
// over and over), the mouse where it was put.
class Answers {
public:
    // Throws std::length_error for a step of more than 253 keys.
    void script(std::vector<KeyStep> steps, bool loop = false);
    void holdKeys(std::vector<std::uint8_t> keys) { script({{std::move(keys), 1}}); }
    void mouse(int x, int y, std::uint8_t buttons);

    // Appends the reply that a packet of this type asks for; false when it
    // asks for none.
    bool answer(std::uint8_t type, std::vector<std::uint8_t>* out);
    std::uint64_t keyboardReports() const { return keyboards_; }

private:
    std::vector<KeyStep> steps_;
    bool loop_ = false;
    std::uint64_t keyboards_ = 0;
    int x_ = 10, y_ = 20;
    std::uint8_t buttons_ = 0;
};

class FakeClient {
public:
    using Clock = std::chrono::steady_clock;

    struct FrameSeen {
        Clock::time_point at;                            // when its PKT_REFRESH arrived
        std::optional<vellitor::protocol::Color> clear;  // its first PKT_FILL_SCREEN
    };

    // Connects to 127.0.0.1:port and greets; throws std::runtime_error when
    // it cannot connect. receiveBuffer > 0 sets SO_RCVBUF (a small one makes a
    // client that stops reading stall the sender soon).
    explicit FakeClient(std::uint16_t port, int receiveBuffer = 0);
    ~FakeClient();  // closes the connection and joins the thread
    FakeClient(const FakeClient&) = delete;
    FakeClient& operator=(const FakeClient&) = delete;

    // The keys its keyboard reports hold from now on: at most 253 codes,
    // else std::length_error.
    void holdKeys(std::vector<std::uint8_t> keys);
    // A key sequence from the next keyboard report on (Answers::script).
    void playKeys(std::vector<KeyStep> steps, bool loop = false);
    void setMouse(int x, int y, std::uint8_t buttons);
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
    Answers answers_;
    std::vector<FrameSeen> frames_;
    std::vector<std::uint64_t> byType_ = std::vector<std::uint64_t>(256);
    std::string title_;
    std::thread thread_;
};

}  // namespace kit
