#include "status_port.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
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

struct Connection {
    int fd;
    net::Clock::time_point accepted;
    std::string in;
};

}  // namespace

StatusPort::StatusPort(const std::string& host, std::uint16_t port, Answer answer, StatusPortLimits limits)
    : answer_(std::move(answer)), limits_(limits) {
    limits_.connections = std::max<std::size_t>(limits_.connections, 1);
    listener_ = net::listenTcp(host, port, SOMAXCONN);
    try {
        waker_ = net::makeWaker();
        port_ = net::localPort(listener_);
        // The system hands over a connection once its first bytes have come,
        // or a silent one after about this long: a crowd that connects and
        // says nothing waits among the system's half-open connections, not
        // in the port's few. Where the option is missing, the grace alone
        // keeps a checker from being pushed out.
        int deferSeconds = 1;
        ::setsockopt(listener_, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof(deferSeconds));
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
    // Reads all that connection i has sent so far; once that is a whole
    // request, answers it. True when the connection is done with and closed:
    // answered, refused, or ended by the other side.
    auto serve = [&](std::size_t i) {
        Connection& c = open[i];
        for (;;) {
            char buf[1024];
            ssize_t n = ::recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
            if (n <= 0) {
                close(i);
                return true;
            }
            c.in.append(buf, static_cast<std::size_t>(n));
            // Bad once it passes kMaxRequest, so what is kept stays small.
            const auto request =
                status::readRequest(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size());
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
            net::sendNow(c.fd, reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
            ::shutdown(c.fd, SHUT_WR);
            close(i);
            return true;
        }
    };
    // Whether one more connection can be taken: there is room, or the oldest
    // has had its grace and can make room.
    auto canTake = [&](net::Clock::time_point now) {
        return open.size() < limits_.connections || open.front().accepted + limits_.grace <= now;
    };
    for (;;) {
        const auto now = net::Clock::now();
        auto wakeAt = net::Clock::time_point::max();
        for (std::size_t i = 0; i < open.size();) {
            if (open[i].accepted + limits_.deadline <= now) {
                close(i);
                continue;
            }
            wakeAt = std::min(wakeAt, open[i].accepted + limits_.deadline);
            i++;
        }
        const bool accepting = canTake(now);
        if (!accepting) wakeAt = std::min(wakeAt, open.front().accepted + limits_.grace);
        polls.clear();
        polls.push_back({waker_, POLLIN, 0});
        polls.push_back({listener_, static_cast<short>(accepting ? POLLIN : 0), 0});
        for (const Connection& c : open) polls.push_back({c.fd, POLLIN, 0});
        int timeout = -1;
        if (wakeAt != net::Clock::time_point::max())
            timeout = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count() + 1);
        int r = ::poll(polls.data(), polls.size(), timeout);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        if (polls[0].revents != 0) break;

        // Requests first, from the newest down so that closing one leaves
        // the indices still to come as they were.
        for (std::size_t k = open.size(); k-- > 0;)
            if (polls[2 + k].revents != 0) serve(k);
        if ((polls[1].revents & POLLIN) != 0) {
            for (int round = 0; round < 64; round++) {
                if (!canTake(net::Clock::now())) break;  // the rest wait in the listen queue
                int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                // The oldest makes room, but its request may have come since
                // poll looked: then it is answered rather than closed.
                if (open.size() >= limits_.connections && !serve(0)) close(0);
                open.push_back({fd, net::Clock::now(), {}});
                // A checker has often sent its request by now.
                serve(open.size() - 1);
            }
        }
    }
    for (const Connection& c : open) ::close(c.fd);
}

}  // namespace vellitor
