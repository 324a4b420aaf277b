/*
 * A client for tests that runs on its own thread: it greets the server, splits what it receives
 * into packets, records them and sends the replies the protocol asks for. Bytes go from recv
 * through ClientStream::feed to a callback, which has Answers build a reply; the reply waits in a
 * queue until its time, then moves to the output buffer and is sent. The queue, the buffer and the
 * stream belong to that thread alone. mutex_ guards what callers also touch: the records and the
 * answers' settings.
 */
#include "kit/fake_client.h"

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

namespace kit {

namespace proto = vellitor::protocol;
using proto::PKT_FILL_SCREEN;
using proto::PKT_REFRESH;
using proto::PKT_SET_WINDOW_TITLE;

// ---------------------------------------------------------------- ClientStream

ClientStream::ClientStream(std::vector<std::uint8_t> keep, bool keepAll)
    : keep_(std::move(keep)), keepAll_(keepAll) {}

bool ClientStream::keeps(std::uint8_t type) const {
    return keepAll_ || std::find(keep_.begin(), keep_.end(), type) != keep_.end();
}

// Takes input cut at any point and reports each packet once. An incomplete hello, header or kept
// packet stays in in_ for the next call. False means that the hello was malformed.
bool ClientStream::feed(const std::uint8_t* data, std::size_t n, const OnPacket& onPacket) {
    // The rest of a packet already reported is dropped here without entering in_. If 1200 bytes of
    // an unkept 5000-byte packet had come, skip_ is 3800.
    if (skip_ > 0) {
        const std::size_t passed = std::min(skip_, n);
        skip_ -= passed;
        data += passed;
        n -= passed;
    }
    if (n == 0) return true;
    in_.insert(in_.end(), data, data + n);
    std::size_t at = 0;
    if (!handshaken_) {
        proto::ServerHello hello;
        const proto::Decoded d = proto::decodeServerHello(in_.data(), in_.size(), &hello);
        if (d.status == proto::Decoded::Malformed) return false;
        if (d.status == proto::Decoded::NeedMore) return true;
        // Packets may follow the hello in the same read, so parsing goes on right behind it.
        at = d.size;
        handshaken_ = true;
    }
    while (at < in_.size()) {
        const proto::Decoded d = proto::packetSize(in_.data() + at, in_.size() - at);
        if (d.status != proto::Decoded::Complete) break;  // its header is not all here
        const std::uint8_t type = in_[at];
        const std::size_t left = in_.size() - at;
        if (d.size > left) {
            if (keeps(type)) break;  // wait for the rest
            // Its size is known: pass over the rest as it comes.
            onPacket(type, d.size, nullptr);
            skip_ = d.size - left;
            at = in_.size();
            break;
        }
        // The pointer leads into in_ and holds only during the call: the erase below moves the
        // bytes.
        onPacket(type, d.size, keeps(type) ? in_.data() + at : nullptr);
        at += d.size;
    }
    // Erased once after the loop rather than per packet, which would move the remainder each time.
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
}

// ---------------------------------------------------------------- Answers

void Answers::script(std::vector<KeyStep> steps, bool loop) {
    // Every step is checked before anything is assigned, so a throw leaves the previous script
    // running.
    for (const KeyStep& s : steps)
        if (s.keys.size() > proto::KEYBOARD_REPORT_MAX - 2)
            throw std::length_error("fake client: more than 253 keys");
    steps_ = std::move(steps);
    loop_ = loop;
    // The count starts again, so a new script begins at its first step.
    keyboards_ = 0;
}

void Answers::mouse(int x, int y, std::uint8_t buttons) {
    x_ = x;
    y_ = y;
    buttons_ = buttons;
}

// Returns false, with nothing appended, for a type that wants no reply. Keyboard reports alone
// advance the script; other replies leave its position as it is.
bool Answers::answer(std::uint8_t type, std::vector<std::uint8_t>* out) {
    switch (proto::replyTo(type)) {
    case proto::Reply::None: return false;
    case proto::Reply::KeepAlive: proto::appendKeepAlive(*out); return true;
    case proto::Reply::Mouse: proto::appendMouseReport(*out, x_, y_, buttons_); return true;
    case proto::Reply::Keyboard: break;
    }
    // The step this report falls in: the steps in turn, each for its count of
    // reports, then the last for ever or all of them again.
    const KeyStep* step = nullptr;
    if (!steps_.empty()) {
        std::uint64_t total = 0;
        // Sums all steps but the last, whose count matters only when looping.
        for (std::size_t i = 0; i + 1 < steps_.size(); i++) total += steps_[i].reports;
        std::uint64_t n = keyboards_;
        if (loop_) {
            const std::uint64_t cycle = total + steps_.back().reports;
            // For looping steps of 2, 3 and 1 reports the cycle is 6, so after 9 reports n is 3:
            // past the first step's 2, leaving 1, which falls in the second. A cycle of 0 would
            // divide by zero; n is then 0 and the last step is used.
            n = cycle > 0 ? n % cycle : 0;
        }
        for (const KeyStep& s : steps_) {
            // Set before the test, so that when n lies beyond every step the last one remains
            // chosen.
            step = &s;
            if (n < s.reports) break;
            n -= s.reports;
        }
    }
    keyboards_++;
    static const std::uint8_t none = 0;  // no keys: a pointer all the same
    if (step && !step->keys.empty())
        proto::appendKeyboardReport(*out, step->keys.data(), step->keys.size());
    else
        proto::appendKeyboardReport(*out, &none, 0);
    return true;
}

// ---------------------------------------------------------------- FakeClient

FakeClient::FakeClient(std::uint16_t port, int receiveBuffer) {
    fd_ = kit::connectLoopback(port, receiveBuffer);
    if (fd_ < 0) throw std::runtime_error("fake client: cannot connect to port " + std::to_string(port));
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // The greeting goes out before the thread exists, so it precedes any reply. The destructor
    // does not run when a constructor throws, hence the close here.
    if (::send(fd_, proto::GREETING, proto::HANDSHAKE_LEN, MSG_NOSIGNAL) != proto::HANDSHAKE_LEN) {
        ::close(fd_);
        throw std::runtime_error("fake client: cannot greet port " + std::to_string(port));
    }
    waker_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, since the loop uses the socket and the waker at once.
    thread_ = std::thread([this] { loop(); });
}

double FakeClient::frameRate(std::chrono::milliseconds window) const {
    const auto start = Clock::now();
    const std::size_t first = frameCount();
    std::this_thread::sleep_for(window);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    // Divides by the time measured, as a sleep may overrun: 31 new frames in 0.5 s give 62.
    return static_cast<double>(frameCount() - first) / s;
}

// Returns 0 after close(), when there is no socket left to ask.
std::uint16_t FakeClient::localPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

FakeClient::~FakeClient() {
    close();
    ::close(waker_);
}

// May be called again, and the destructor does so: a joined thread and a descriptor of -1 are
// passed over. The thread is joined before the socket is closed because the loop still uses it.
// The records stay readable afterwards.
void FakeClient::close() {
    if (thread_.joinable()) {
        stop_ = true;
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(waker_, &one, sizeof(one));
        thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void FakeClient::holdKeys(std::vector<std::uint8_t> keys) {
    // Refused here rather than by the encoder on the client's own thread.
    if (keys.size() > proto::KEYBOARD_REPORT_MAX - 2) throw std::length_error("fake client: more than 253 keys");
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.holdKeys(std::move(keys));
}

void FakeClient::playKeys(std::vector<KeyStep> steps, bool loop) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Too many keys in a step throw here, on the caller's thread, and the lock is released on the
    // way out.
    answers_.script(std::move(steps), loop);
}

void FakeClient::setMouse(int x, int y, std::uint8_t buttons) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.mouse(x, y, buttons);
}

// Returns a copy made under the lock, so the caller can go through it while the thread adds more
// frames.
std::vector<FakeClient::FrameSeen> FakeClient::frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

std::vector<std::uint64_t> FakeClient::bytesByType() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return byType_;
}

std::string FakeClient::title() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return title_;
}

std::size_t FakeClient::frameCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
}

void FakeClient::loop() {
    // Every packet whole: bytesByType counts whole packets only.
    ClientStream stream({}, true);
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(64 * 1024);
    // The colour of the first FILL_SCREEN since the last REFRESH, or empty if there was none. It
    // is stored with the frame that the REFRESH ends.
    std::optional<proto::Color> clear;
    // Replies not yet due (setFrameTime), in order, each with its time.
    std::deque<std::pair<Clock::time_point, std::vector<std::uint8_t>>> held;
    Clock::time_point lastKeepAlive;
    // Moves replies whose time has come into out, stopping at the first that must still wait. It
    // sends nothing itself.
    auto release = [&] {
        const auto now = Clock::now();
        while (!held.empty() && held.front().first <= now) {
            out.insert(out.end(), held.front().second.begin(), held.front().second.end());
            held.pop_front();
        }
    };
    // Sends what the socket takes now and keeps the rest. A send error is not acted on here; the
    // loop learns of a lost connection from recv.
    auto flush = [&] {
        if (out.empty()) return;
        ssize_t w = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) out.erase(out.begin(), out.begin() + w);
    };
    // Set once per read, so all packets completed by one read share the same arrival time.
    Clock::time_point arrived;
    const ClientStream::OnPacket onPacket = [&](std::uint8_t type, std::size_t size, const std::uint8_t* p) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            byType_[type] += size;
            // The title is everything after the packet's first two bytes; a packet of exactly two
            // gives an empty one.
            if (type == PKT_SET_WINDOW_TITLE && size >= 2)
                title_.assign(reinterpret_cast<const char*>(p + 2), size - 2);
            if (type == PKT_REFRESH) {
                frames_.push_back({arrived, clear});
                clear.reset();
            }
        }
        if (type == PKT_FILL_SCREEN && !clear) clear = proto::Color{p[1], p[2], p[3]};
        // With answering off, packets are still recorded, but no reply is built and the key script
        // does not advance.
        if (!answering_) return;
        std::vector<std::uint8_t> reply;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!answers_.answer(type, &reply)) return;
        }
        // Its time: behind the replies held, and a frame's time after the
        // last KEEP_ALIVE when it is one.
        auto due = held.empty() ? arrived : std::max(arrived, held.back().first);
        // With a frame time of 16 ms, REFRESH packets arriving at 0 and 5 ms are answered at 0 and
        // 16 ms. A reply to a packet arriving at 6 ms then waits until 16 ms too, so replies keep
        // the order of their packets.
        if (type == PKT_REFRESH && frameTimeUs_ > 0) {
            due = std::max(due, lastKeepAlive + std::chrono::microseconds(frameTimeUs_.load()));
            lastKeepAlive = due;
        }
        held.push_back({due, std::move(reply)});
        // Counts replies when they are queued, which may be before they are sent.
        answered_++;
    };
    while (!stop_) {
        release();
        // With reading off the socket is not polled for input, so unread data backs up towards the
        // server.
        pollfd p[2] = {{waker_, POLLIN, 0}, {fd_, static_cast<short>(reading_ ? POLLIN : 0), 0}};
        // Covers both replies just released and the remainder of a partial send.
        if (!out.empty()) p[1].events |= POLLOUT;
        // At most 50 ms, so that a change of reading_ is noticed even though nothing wakes the
        // poll for it.
        int wait = 50;
        if (!held.empty()) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(held.front().first - Clock::now());
            // The cast drops fractions, so 1 is added: with 2.7 ms left it waits 3, not 2, and
            // does not wake just before the reply is due.
            wait =
                static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(wait, left.count() + 1)));
        }
        if (poll(p, 2, wait) < 0 && errno != EINTR) return;
        if (p[0].revents != 0) return;
        if ((p[1].revents & POLLOUT) != 0) flush();
        // poll reports hang-ups and errors even when not asked for them; they count as readable so
        // that recv can tell what happened, but are left alone while reading is off.
        if (!reading_ || (p[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t r = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK)) {
            closedByServer_ = true;
            return;
        }
        if (r < 0) continue;
        arrived = Clock::now();
        bytes_ += static_cast<std::uint64_t>(r);
        // A malformed hello ends the thread without setting closedByServer_, since the server did
        // not close.
        if (!stream.feed(buf.data(), static_cast<std::size_t>(r), onPacket)) return;
        handshaken_ = stream.handshaken();
        // Replies due at once go out in this same turn instead of waiting for another poll.
        release();
        flush();
    }
}

}  // namespace kit
