// A TCP proxy on loopback that delays every byte by a fixed time in each
// direction, with no limit on bandwidth: a long-distance link for tests and
// benchmarks, on ports the system picks. Each connection to the proxy gets a
// connection of its own to the target. Buffers are bounded: a side that stops
// reading stops the proxy reading from the other side once its queue is
// full, as a real link's buffers would.
//
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

namespace kit {

class DelayProxy {
public:
    // Listens on 127.0.0.1 at once; throws std::runtime_error when it cannot.
    // oneWay is added to each direction, so the round trip grows by twice it.
    DelayProxy(std::uint16_t targetPort, std::chrono::microseconds oneWay);
    ~DelayProxy();  // closes every connection and joins its threads
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    std::uint16_t port() const { return port_; }
    // Most bytes queued in one direction of a connection, waiting for their
    // time or for the receiver.
    static constexpr std::size_t kQueueLimit = 256 * 1024;

private:
    void acceptLoop();
    void relay(int client, int server);

    std::uint16_t target_;
    std::chrono::microseconds delay_;
    int listener_ = -1;
    int waker_ = -1;  // an eventfd: fired once to end every loop
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::list<std::thread> relays_;
    std::thread acceptor_;
};

}  // namespace kit
