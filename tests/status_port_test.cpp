// The health port on a socket: what it answers to each request, its
// deadline and bound, stopping with connections open, and a crowd of
// connections that say nothing, or only the start of a request, that fills
// it past its bound and is re-opened as fast as it can be: a checker that
// connects and sends its request gets its answer all the same.
#include "status_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kit/net.h"
#include "reactor.h"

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

// What the server's answer function does, and what it was asked.
class Answers {
public:
    StatusPort::Answer function() {
        return [this](const std::string& method, const std::string& path) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                asked_.emplace_back(method, path);
            }
            if (method != "GET" && method != "HEAD")
                return StatusPort::Reply{405, "text/plain; charset=utf-8", "GET only\n"};
            if (path == "/healthz") return StatusPort::Reply{200, "text/plain; charset=utf-8", "ok\n"};
            if (path == "/metrics")
                return StatusPort::Reply{200, "text/plain; version=0.0.4; charset=utf-8",
                                         "vellitor_players 3\n"};
            return StatusPort::Reply{404, "text/plain; charset=utf-8", "not found\n"};
        };
    }
    std::vector<std::pair<std::string, std::string>> asked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> asked_;
};

// Sends bytes on a new connection to the port (then closes its side when
// `end`) and returns all that comes back until the port closes it.
std::string exchange(std::uint16_t port, const std::string& bytes, bool end) {
    int fd = kit::connectLoopbackWithin(port, std::chrono::seconds(5));
    if (fd < 0) return "could not connect";
    [[maybe_unused]] ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (end) ::shutdown(fd, SHUT_WR);
    std::string reply = readAll(fd, std::chrono::seconds(5));
    ::close(fd);
    return reply;
}

// A GET whose headers end after exactly n bytes.
std::string requestOfLength(std::size_t n) {
    const std::string start = "GET /healthz HTTP/1.1\r\nX-Pad: ";
    return start + std::string(n - start.size() - 4, 'a') + "\r\n\r\n";
}

TEST(StatusPort, AnswersWhatEachRequestAsks) {
    struct Case {
        const char* name;
        std::string bytes;
        bool end;            // the checker closes its side after the bytes
        std::string status;  // the reply's first line; empty: closed unanswered
        std::string body;    // the reply's body (HEAD: none)
        std::string asked;   // "METHOD path" the answer function saw; empty: not called
    };
    const Case cases[] = {
        {"haproxy's check", "GET /healthz HTTP/1.0\r\n\r\n", false, "HTTP/1.1 200 OK", "ok\n",
         "GET /healthz"},
        {"with headers", "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n", false, "HTTP/1.1 200 OK",
         "vellitor_players 3\n", "GET /metrics"},
        {"query string dropped", "GET /metrics?x=1 HTTP/1.1\r\n\r\n", false, "HTTP/1.1 200 OK",
         "vellitor_players 3\n", "GET /metrics"},
        {"HEAD: GET's headers, no body", "HEAD /healthz HTTP/1.1\r\n\r\n", false, "HTTP/1.1 200 OK", "",
         "HEAD /healthz"},
        {"another path", "GET /other HTTP/1.1\r\n\r\n", false, "HTTP/1.1 404 Not Found", "not found\n",
         "GET /other"},
        {"another method, a body not waited for", "POST /healthz HTTP/1.1\r\nContent-Length: 4\r\n\r\n",
         false, "HTTP/1.1 405 Method Not Allowed", "GET only\n", "POST /healthz"},
        {"headers ending at the bound", requestOfLength(StatusPort::kMaxRequest), false, "HTTP/1.1 200 OK",
         "ok\n", "GET /healthz"},
        {"headers ending one byte past it", requestOfLength(StatusPort::kMaxRequest + 1), false,
         "HTTP/1.1 400 Bad Request", "bad request\n", ""},
        {"a Vellitor greeting", "VEL" + std::string(StatusPort::kMaxRequest, 'x'), false,
         "HTTP/1.1 400 Bad Request", "bad request\n", ""},
        {"no version", "GET /healthz\r\n\r\n", false, "HTTP/1.1 400 Bad Request", "bad request\n", ""},
        {"not HTTP/1", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false, "HTTP/1.1 400 Bad Request", "bad request\n",
         ""},
        {"absolute target", "GET http://x/healthz HTTP/1.1\r\n\r\n", false, "HTTP/1.1 400 Bad Request",
         "bad request\n", ""},
        {"extra word", "GET /healthz HTTP/1.1 x\r\n\r\n", false, "HTTP/1.1 400 Bad Request", "bad request\n",
         ""},
        {"no method", " /healthz HTTP/1.1\r\n\r\n", false, "HTTP/1.1 400 Bad Request", "bad request\n", ""},
        {"the headers never end", "GET /healthz HTTP/1.1\r\nHost: x\r\n", true, "", "", ""},
    };
    Answers answers;
    StatusPort port("127.0.0.1", 0, answers.function());
    std::size_t calls = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = exchange(port.port(), c.bytes, c.end);
        const auto asked = answers.asked();
        if (c.asked.empty()) {
            EXPECT_EQ(asked.size(), calls);
        } else {
            ASSERT_EQ(asked.size(), calls + 1);
            EXPECT_EQ(asked.back().first + " " + asked.back().second, c.asked);
        }
        calls = asked.size();
        if (c.status.empty()) {
            EXPECT_EQ(reply, "");
            continue;
        }
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status) << reply;
        const std::size_t headersEnd = reply.find("\r\n\r\n");
        ASSERT_NE(headersEnd, std::string::npos) << reply;
        const std::string headers = reply.substr(0, headersEnd + 2);
        EXPECT_EQ(reply.substr(headersEnd + 4), c.body);
        // The length of GET's body, also for HEAD.
        const std::size_t length = c.asked.rfind("HEAD", 0) == 0 ? 3 : c.body.size();
        EXPECT_NE(headers.find("\r\nContent-Length: " + std::to_string(length) + "\r\n"), std::string::npos)
            << headers;
        EXPECT_NE(headers.find("\r\nConnection: close\r\n"), std::string::npos) << headers;
        EXPECT_NE(headers.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << headers;
        EXPECT_NE(headers.find("\r\nContent-Type: text/plain"), std::string::npos) << headers;
    }
}

// A connection that has sent part of its request is closed unanswered at
// its deadline, not before; one whose answer function throws is answered
// 500.
TEST(StatusPort, ClosesAtTheDeadline) {
    vellitor::StatusPortLimits limits;
    limits.deadline = std::chrono::milliseconds(300);
    StatusPort port(
        "127.0.0.1", 0,
        [](const std::string&, const std::string&) -> StatusPort::Reply {
            throw std::runtime_error("no answer");
        },
        limits);
    const auto start = Clock::now();
    EXPECT_EQ(exchange(port.port(), "GET /healthz HTTP/1.1\r\n", false), "");
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(5));

    const std::string reply = exchange(port.port(), "GET /healthz HTTP/1.1\r\n\r\n", false);
    EXPECT_EQ(reply.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << reply;
}

// With room for two, a third connection waits until the oldest's grace has
// passed, and then the oldest, which has sent only part of its request,
// makes room: it is closed unanswered, the next oldest stays, and the third
// is answered.
TEST(StatusPort, TheOldestMakesRoomAfterItsGrace) {
    vellitor::StatusPortLimits limits;
    limits.connections = 2;
    limits.grace = std::chrono::milliseconds(200);
    limits.deadline = std::chrono::seconds(20);
    Answers answers;
    StatusPort port("127.0.0.1", 0, answers.function(), limits);
    const std::string part = "GET /healthz HTTP/1.1\r\n";
    int held[2];
    for (int& fd : held) {
        fd = kit::connectLoopbackWithin(port.port(), std::chrono::seconds(5));
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
        // The port has it once a request that comes later is answered.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string reply = exchange(port.port(), "GET /healthz HTTP/1.1\r\n\r\n", false);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_EQ(readAll(held[0], std::chrono::seconds(5)), "");  // closed: the read saw the end at once
    pollfd p{held[1], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 300), 0) << "the younger connection was closed too";
    // And it is still served.
    const std::string rest = "\r\n";
    ASSERT_EQ(::send(held[1], rest.data(), rest.size(), MSG_NOSIGNAL), 2);
    const std::string late = readAll(held[1], std::chrono::seconds(5));
    EXPECT_EQ(late.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << late;
    for (int fd : held) ::close(fd);
    EXPECT_EQ(answers.asked().size(), 2u);
}

// Destroying the port closes its connections, and nothing is answered after;
// it can also be destroyed on its own loop.
TEST(StatusPort, StopsWithConnectionsOpen) {
    for (bool onLoop : {false, true}) {
        SCOPED_TRACE(onLoop ? "destroyed on its loop" : "destroyed elsewhere");
        Answers answers;
        auto port = std::make_unique<StatusPort>("127.0.0.1", 0, answers.function());
        std::vector<int> fds;
        const std::string part = "GET /healthz HTTP/1.1\r\n";
        for (int i = 0; i < 8; i++) {
            int fd = kit::connectLoopbackWithin(port->port(), std::chrono::seconds(5));
            ASSERT_GE(fd, 0);
            [[maybe_unused]] ssize_t sent = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
            fds.push_back(fd);
        }
        // One answered first, so the others have been taken too, most likely.
        const std::string reply = exchange(port->port(), "GET /healthz HTTP/1.1\r\n\r\n", false);
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
        if (onLoop) {
            auto reactor = vellitor::reactor::acquire();
            std::promise<void> done;
            boost::asio::post(reactor->context(reactor->size() - 1), [&] {
                port.reset();
                done.set_value();
            });
            ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
        } else {
            port.reset();
        }
        for (int fd : fds) {
            [[maybe_unused]] ssize_t sent = ::send(fd, "\r\n", 2, MSG_NOSIGNAL);
            EXPECT_EQ(readAll(fd, std::chrono::seconds(5)), "");
            ::close(fd);
        }
        EXPECT_EQ(answers.asked().size(), 1u);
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
