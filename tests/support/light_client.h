// A client that plays the protocol without drawing: it greets, answers every
// refresh and report request with the keys and mouse it is told to hold, and
// counts frames and notes the window titles it is sent. It stands in for
// players in tests of many players, and can stall on purpose (stop reading).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace vtest {

class LightClient {
public:
    // Connects to 127.0.0.1:port and greets; reading starts with start().
    explicit LightClient(std::uint16_t port);
    ~LightClient();  // stops and closes
    LightClient(const LightClient&) = delete;
    LightClient& operator=(const LightClient&) = delete;

    bool connected() const { return conn_.open(); }
    // Reads and answers on a thread of its own until stop(), stall() or the
    // end of the connection.
    void start();
    // Stops reading and answering; the connection stays open.
    void stall();
    // Resets the connection.
    void stop();

    void hold(std::vector<std::uint8_t> keys);  // key codes held from the next report on
    std::uint64_t frames() const { return frames_.load(); }
    bool ended() const { return ended_.load(); }  // the server closed the connection
    std::string title() const;                    // the last window title sent

    // Frames presented between now and `window` from now.
    double frameRate(std::chrono::milliseconds window);

private:
    void run();

    Connection conn_;
    std::thread thread_;
    std::atomic<bool> stopping_{false}, ended_{false};
    std::atomic<std::uint64_t> frames_{0};
    mutable std::mutex mutex_;
    std::vector<std::uint8_t> keys_;
    std::string title_;
};

}  // namespace vtest
