// The health port on a socket, against a crowd of connections that say
// nothing, or only the start of a request, that fills it past its bound and
// is re-opened as fast as it can be: a checker that connects and sends its
// request gets its answer all the same.
#include "status_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>

#include "kit/net.h"

namespace {

using Clock = std::chrono::steady_clock;
using vellitor::StatusPort;

// Keeps `size` connections open to the port that send `says` and never any
// more: closes the oldest and opens another, over and over.
class Crowd {
public:
    Crowd(std::uint16_t port, std::size_t size, std::string says)
        : port_(port), size_(size), says_(std::move(says)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Crowd() {
        stop_ = true;
        thread_.join();
    }
    std::uint64_t opened() const { return opened_; }

private:
    void run() {
        std::deque<int> fds;
        while (!stop_) {
            if (fds.size() >= size_) {
                ::close(fds.front());
                fds.pop_front();
            }
            int fd = kit::connectLoopbackWithin(port_, std::chrono::milliseconds(100));
            if (fd < 0) continue;
            if (!says_.empty()) [[maybe_unused]]
                ssize_t sent = ::send(fd, says_.data(), says_.size(), MSG_NOSIGNAL);
            fds.push_back(fd);
            opened_++;
        }
        for (int fd : fds) ::close(fd);
    }

    std::uint16_t port_;
    std::size_t size_;
    std::string says_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> opened_{0};
    std::thread thread_;
};

// All that comes on fd until the other side closes it, each wait at most
// `timeout`.
std::string readAll(int fd, std::chrono::milliseconds timeout) {
    std::string got;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return got;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return got;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

// The crowd says nothing (the system holds such connections back until they
// speak), or the start of a request (the port must hold them); the checker
// sends its request whole or in two pieces, and before all of it, twice the
// port's bound of the crowd's connections come after it. That takes a few
// milliseconds: well within the grace the port gives here, long enough that
// how quickly this test gets the processor does not decide what it sees.
TEST(StatusPort, AnswersEveryCheckerAmongACrowd) {
    struct Case {
        const char* name;
        std::string crowdSays, checkerFirst, checkerThen;
    };
    const Case cases[] = {
        {"silent crowd, whole request", "", "", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"crowd that starts a request, request in two pieces", "GET /healthz HTTP/1.1\r\n",
         "GET /healthz HTTP/1.1\r\n", "Host: x\r\n\r\n"},
    };
    vellitor::StatusPortLimits limits;
    limits.connections = 64;
    limits.grace = std::chrono::seconds(1);
    limits.deadline = std::chrono::seconds(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatusPort port(
            "127.0.0.1", 0,
            [](const std::string&, const std::string& path) {
                return path == "/healthz"
                           ? StatusPort::Reply{200, "text/plain; charset=utf-8", "ok\n"}
                           : StatusPort::Reply{404, "text/plain; charset=utf-8", "not found\n"};
            },
            limits);
        // Three times the port's bound, re-opened some thousands of times a second.
        Crowd crowd(port.port(), 192, c.crowdSays);
        const auto ready = Clock::now() + std::chrono::seconds(10);
        while (crowd.opened() < 192 && Clock::now() < ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GE(crowd.opened(), 192u);

        constexpr int kChecks = 200;
        int answered = 0, connected = 0;
        std::string lastFailure;
        for (int i = 0; i < kChecks; i++) {
            int fd = kit::connectLoopbackWithin(port.port(), std::chrono::seconds(5));
            if (fd < 0) {
                lastFailure = "could not connect";
                continue;
            }
            connected++;
            [[maybe_unused]] ssize_t sent =
                ::send(fd, c.checkerFirst.data(), c.checkerFirst.size(), MSG_NOSIGNAL);
            const auto mark = crowd.opened();
            const auto until = Clock::now() + std::chrono::milliseconds(20);
            while (crowd.opened() < mark + 128 && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            sent = ::send(fd, c.checkerThen.data(), c.checkerThen.size(), MSG_NOSIGNAL);
            const std::string reply = readAll(fd, std::chrono::seconds(5));
            ::close(fd);
            if (reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && reply.size() >= 3 &&
                reply.compare(reply.size() - 3, 3, "ok\n") == 0)
                answered++;
            else
                lastFailure = reply.empty() ? "closed unanswered" : reply;
        }
        EXPECT_EQ(connected, kChecks);
        EXPECT_EQ(answered, kChecks) << "last failure: " << lastFailure;
    }
}

}  // namespace
