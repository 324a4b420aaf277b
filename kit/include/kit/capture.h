// What crosses the loopback interface to and from one TCP port, as tshark
// captures it: the TCP payloads in order, segments as they are, so that a
// test can look at what an eavesdropper would see. Needs tshark and the
// right to capture (root, or dumpcap's capabilities).
//
//   kit::LoopbackCapture capture(port);
//   if (!capture.live()) ...;                 // tshark saw its first mark
//   ... the traffic ...
//   std::string seen = capture.stop();        // the payloads since live()
//
// A capture is live once it has seen a mark of its own: a connection to the
// port that sends a few bytes (the server sees a bad greeting). stop() sends
// a second mark and waits for it, so that nothing before it is missing,
// and returns what came between the two.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace kit {

class LoopbackCapture {
public:
    explicit LoopbackCapture(std::uint16_t port);
    ~LoopbackCapture();
    LoopbackCapture(const LoopbackCapture&) = delete;
    LoopbackCapture& operator=(const LoopbackCapture&) = delete;

    // True once tshark has seen the first mark (within 30 s).
    bool live() const { return live_; }
    // The payloads between the two marks; "" when either was not seen.
    std::string stop();

private:
    bool mark(const std::string& bytes);  // sent until seen, 30 s at most
    bool sees(const std::string& bytes, int ms);
    std::string payloads() const;

    std::uint16_t port_;
    pid_t pid_ = -1;
    int out_ = -1;
    bool live_ = false;
    std::string text_;  // tshark's output: a line of hex a packet
};

}  // namespace kit
