/*
 * Speaks the client's side of the protocol from a thread of its own. The constructor connects and
 * greets, then starts loop(), which receives bytes, cuts them into packets, records what it sees
 * and queues replies with the time each is due. The callers' thread steers it through atomics and
 * reads the records under mutex_; the buffers and the reply queue belong to loop() alone. close()
 * wakes the thread through an eventfd and joins it before the socket goes.
 */
#include "light_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "kit/net.h"
#include "vellitor/decode.h"
#include "vellitor/encode.h"
#include "vellitor/protocol.h"

using namespace vellitor::protocol;  // PKT_*, KEEP_ALIVE, the record lengths, ...

namespace vtest {

namespace proto = vellitor::protocol;

LightClient::LightClient(std::uint16_t port, int receiveBuffer) {
    fd_ = kit::connectLoopback(port, receiveBuffer);
    if (fd_ < 0) throw std::runtime_error("light client: cannot connect to port " + std::to_string(port));
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Closed by hand on failure, because the destructor does not run for an object whose
    // constructor throws.
    if (::send(fd_, GREETING, HANDSHAKE_LEN, MSG_NOSIGNAL) != HANDSHAKE_LEN) {
        ::close(fd_);
        throw std::runtime_error("light client: cannot greet port " + std::to_string(port));
    }
    waker_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { loop(); });
}

// Blocks for the window, then divides by the time really passed, as a sleep may overrun: 30 frames
// in 0.5 s give 60.
double LightClient::frameRate(std::chrono::milliseconds window) const {
    const auto start = Clock::now();
    const std::size_t first = frameCount();
    std::this_thread::sleep_for(window);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(frameCount() - first) / s;
}

std::uint16_t LightClient::localPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

LightClient::~LightClient() {
    close();
    ::close(waker_);
}

// May be called again, as the destructor does. The join comes before the socket is closed, so
// loop() cannot use a descriptor number that has been given out anew.
void LightClient::close() {
    if (thread_.joinable()) {
        stop_ = true;
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(waker_, &one, sizeof(one));
        thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Counts for keyboard requests handled from now on; a reply already queued keeps the keys it was
// made with.
void LightClient::holdKeys(std::vector<std::uint8_t> keys) {
    // Refused here rather than by the encoder on the client's own thread.
    if (keys.size() > KEYBOARD_REPORT_MAX - 2) throw std::length_error("light client: more than 253 keys");
    std::lock_guard<std::mutex> lock(mutex_);
    keys_ = std::move(keys);
}

std::vector<LightClient::FrameSeen> LightClient::frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

std::vector<std::uint64_t> LightClient::bytesByType() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return byType_;
}

std::string LightClient::title() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return title_;
}

std::size_t LightClient::frameCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
}

void LightClient::loop() {
    std::vector<std::uint8_t> in, out;
    std::vector<std::uint8_t> buf(64 * 1024);
    std::optional<proto::Color> clear;
    // Replies not yet due (setFrameTime), in order, each with its time.
    std::deque<std::pair<Clock::time_point, std::vector<std::uint8_t>>> held;
    Clock::time_point lastKeepAlive;
    auto release = [&] {
        const auto now = Clock::now();
        while (!held.empty() && held.front().first <= now) {
            out.insert(out.end(), held.front().second.begin(), held.front().second.end());
            held.pop_front();
        }
    };
    while (!stop_) {
        release();
        // With reading_ off no input is asked for, so unread data piles up in the kernel until the
        // sender stalls.
        pollfd p[2] = {{waker_, POLLIN, 0}, {fd_, static_cast<short>(reading_ ? POLLIN : 0), 0}};
        // Asked for only with bytes to send: a socket is mostly writable, and poll would return at
        // once each time.
        if (!out.empty()) p[1].events |= POLLOUT;
        int wait = 50;
        if (!held.empty()) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(held.front().first - Clock::now());
            // The cast above cuts fractions, so 1 ms is added: 2.7 ms left waits 3, not 2, which
            // would wake too early. 80 ms left waits 50, an overdue reply 0.
            wait =
                static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(wait, left.count() + 1)));
        }
        if (poll(p, 2, wait) < 0 && errno != EINTR) return;
        if (p[0].revents != 0) return;
        if ((p[1].revents & POLLOUT) != 0 && !out.empty()) {
            ssize_t w = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) out.erase(out.begin(), out.begin() + w);
        }
        if (!reading_ || (p[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t r = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK)) {
            closedByServer_ = true;
            return;
        }
        if (r < 0) continue;
        // Taken once per read, so frames that come in the same read carry the same time.
        const auto arrived = Clock::now();
        bytes_ += static_cast<std::uint64_t>(r);
        in.insert(in.end(), buf.begin(), buf.begin() + r);
        std::size_t used = 0;
        // An incomplete hello stays in the buffer for the next read. A complete one is skipped
        // through used, and packets that came with it are handled in this same pass.
        if (!handshaken_) {
            proto::ServerHello hello;
            auto d = proto::decodeServerHello(in.data(), in.size(), &hello);
            if (d.status == proto::Decoded::Malformed) return;
            if (d.status == proto::Decoded::NeedMore) continue;
            used = d.size;
            handshaken_ = true;
        }
        for (;;) {
            auto d = proto::packetSize(in.data() + used, in.size() - used);
            // The length of the packet at the front, which may not all be here yet.
            if (d.status != proto::Decoded::Complete || d.size > in.size() - used) break;
            const std::uint8_t type = in[used];
            {
                // Held for this block alone, since blocks below lock the same mutex, which is not
                // recursive.
                std::lock_guard<std::mutex> lock(mutex_);
                byType_[type] += d.size;
            }
            if (type == PKT_SET_WINDOW_TITLE && d.size >= 2) {
                std::lock_guard<std::mutex> lock(mutex_);
                title_.assign(reinterpret_cast<const char*>(&in[used + 2]), d.size - 2);
            }
            if (type == PKT_FILL_SCREEN && !clear)
                clear = proto::Color{in[used + 1], in[used + 2], in[used + 3]};
            if (type == PKT_REFRESH) {
                std::lock_guard<std::mutex> lock(mutex_);
                frames_.push_back({arrived, clear});
                clear.reset();
            }
            if (answering_ && proto::replyTo(type) != proto::Reply::None) {
                std::vector<std::uint8_t> reply;
                switch (proto::replyTo(type)) {
                case proto::Reply::KeepAlive: reply = proto::keepAlive(); break;
                case proto::Reply::Keyboard: {
                    std::lock_guard<std::mutex> lock(mutex_);
                    reply = proto::keyboardReport(keys_);
                    break;
                }
                case proto::Reply::Mouse: reply = proto::mouseReport(10, 20, 0); break;
                case proto::Reply::None: break;
                }
                // Its time: behind the replies held, and a frame's time after
                // the last KEEP_ALIVE when it is one.
                auto due = held.empty() ? arrived : std::max(arrived, held.back().first);
                // With a frame time of 16 ms, refreshes that arrive at 0, 5 and 40 ms are answered
                // at 0, 16 and 40 ms.
                if (type == PKT_REFRESH && frameTimeUs_ > 0) {
                    due = std::max(due, lastKeepAlive + std::chrono::microseconds(frameTimeUs_.load()));
                    lastKeepAlive = due;
                }
                held.push_back({due, std::move(reply)});
                // Counts replies when they are queued, not when they are sent.
                answered_++;
            }
            used += d.size;
        }
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
        // Sends replies already due in this pass rather than after another poll; what the socket
        // does not take stays in out for POLLOUT.
        release();
        if (!out.empty()) {
            ssize_t w = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) out.erase(out.begin(), out.begin() + w);
        }
    }
}

}  // namespace vtest
