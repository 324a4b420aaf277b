#include "status_port.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "net.h"
#include "status_http.h"

namespace vellitor {
namespace {

constexpr std::size_t kMaxConnections = 64;  // beyond this the oldest is closed
constexpr auto kDeadline = std::chrono::seconds(2);

struct Connection {
    int fd;
    net::Clock::time_point deadline;
    std::string in;
};

}  // namespace

StatusPort::StatusPort(const std::string& host, std::uint16_t port, Answer answer)
    : answer_(std::move(answer)) {
    listener_ = net::listenTcp(host, port, SOMAXCONN);
    try {
        waker_ = net::makeWaker();
        port_ = net::localPort(listener_);
        thread_ = std::thread([this] { loop(); });
    } catch (...) {
        net::closeFd(listener_);
        net::closeFd(waker_);
        throw;
    }
}

StatusPort::~StatusPort() {
    net::wake(waker_);
    thread_.join();
    net::closeFd(listener_);
    net::closeFd(waker_);
}

void StatusPort::loop() {
    std::vector<Connection> open;  // oldest first
    std::vector<pollfd> polls;
    auto close = [&](std::size_t i) {
        ::close(open[i].fd);
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
    };
    for (;;) {
        const auto now = net::Clock::now();
        auto wakeAt = net::Clock::time_point::max();
        for (std::size_t i = 0; i < open.size();) {
            if (open[i].deadline <= now) {
                close(i);
                continue;
            }
            wakeAt = std::min(wakeAt, open[i].deadline);
            i++;
        }
        polls.clear();
        polls.push_back({waker_, POLLIN, 0});
        polls.push_back({listener_, POLLIN, 0});
        for (const Connection& c : open) polls.push_back({c.fd, POLLIN, 0});
        int timeout = -1;
        if (wakeAt != net::Clock::time_point::max())
            timeout = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count() + 1);
        int r = ::poll(polls.data(), polls.size(), timeout);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        if (polls[0].revents != 0) break;

        for (std::size_t k = open.size(); k-- > 0;) {
            if (polls[2 + k].revents == 0) continue;
            char buf[1024];
            ssize_t n = ::recv(open[k].fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) {
                close(k);
                continue;
            }
            open[k].in.append(buf, static_cast<std::size_t>(n));
            const auto request = status::readRequest(reinterpret_cast<const std::uint8_t*>(open[k].in.data()),
                                                     open[k].in.size());
            if (request.status == status::Request::NeedMore) continue;
            Reply reply;
            if (request.status == status::Request::Bad)
                reply = {400, "text/plain; charset=utf-8", "bad request\n"};
            else
                reply = answer_(request.method, request.path);
            std::string out = status::response(reply.status, reply.contentType,
                                               request.method == "HEAD" ? std::string() : reply.body);
            if (request.method == "HEAD") {
                // The length of the body a GET would get, without the body.
                const std::string full = status::response(reply.status, reply.contentType, reply.body);
                out = full.substr(0, full.size() - reply.body.size());
            }
            // A reply is a few kilobytes: it fits in the socket's buffer, and
            // a checker that does not read it loses it rather than holding the
            // thread.
            net::sendNow(open[k].fd, reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
            ::shutdown(open[k].fd, SHUT_WR);
            close(k);
        }
        if (polls[1].revents != 0) {
            for (int round = 0; round < 64; round++) {
                int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                if (open.size() >= kMaxConnections) close(0);
                open.push_back({fd, net::Clock::now() + kDeadline, {}});
            }
        }
    }
    for (const Connection& c : open) ::close(c.fd);
}

}  // namespace vellitor
