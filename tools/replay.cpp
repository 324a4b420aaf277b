// vellitor-replay FILE [--port P] [--pace recorded|fast] [--check] [--timeout S]
//
// Plays a recording (docs/recording.md) into a real client: it listens, takes
// one client, and sends the recorded server bytes, the handshake first, in the
// recorded order. It reads the client's replies in step: a packet that the
// recorded server sent only after some reply had come is sent only after the
// client's reply to the same request has come. With --pace recorded each
// packet also waits for its recorded time; with --pace fast it goes as soon as
// the client takes it.
//
// --check compares the replies with the recorded ones: their number, and the
// kind of each in turn (KEEP_ALIVE, keyboard report, mouse report), every one
// decoded by the wire library. What keyboard and mouse reports hold is not
// compared: it is the input of the machine that replays.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/options.h"
#include "net.h"
#include "recording.h"
#include "vellitor/decode.h"

namespace {

using namespace vellitor;
using recording::ClientKind;
using recording::Direction;
using recording::Record;
using Clock = std::chrono::steady_clock;

// Ends the replay with status 1 and this message.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string path;
    std::uint16_t port = 0;
    bool fast = false;
    bool check = false;
    int timeoutMs = 10000;
};

std::string seconds(int ms) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%g s", ms / 1000.0);
    return buf;
}

std::string describe(const Record& r) {
    return std::string(recording::kindName(r.direction, r.kind)) + " at offset " + std::to_string(r.offset);
}

class Replay {
public:
    Replay(const recording::Recording& rec, const Options& opt, int fd, int stop)
        : rec_(rec), opt_(opt), fd_(fd), stop_(stop) {
        for (const Record& r : rec.records)
            if (r.direction == Direction::Client && r.kind != recording::CLIENT_GREETING)
                replies_.push_back(&r);
    }

    void run();
    void finish();
    void check() const;
    bool clientLeft() const { return closed_; }

private:
    void waitForClient(std::size_t needed);
    void pace(const Record& r);
    void send(const std::uint8_t* data, std::size_t n);
    bool pump(int timeoutMs, bool writing);
    void readClient();
    void decodeReplies();
    void reply(std::uint8_t kind);
    int msUntil(Clock::time_point t) const;

    const recording::Recording& rec_;
    const Options& opt_;
    int fd_, stop_;
    Clock::time_point start_ = Clock::now();
    Clock::duration late_{};  // how far the client has held the recorded pace back

    std::vector<const Record*> replies_;  // the recorded replies, in order
    std::vector<std::uint8_t> got_;       // the kinds of the replies the client sent
    std::deque<std::uint8_t> due_;        // what each request sent asks for, oldest first
    std::vector<std::uint8_t> in_;        // client bytes not yet a whole message
    std::size_t received_ = 0;            // the greeting and the replies so far
    std::size_t skipped_ = 0;             // recorded replies the client could not send (no --check)
    bool greeting_ = false, closed_ = false;
    std::uint64_t packets_ = 0, bytes_ = 0;
};

int Replay::msUntil(Clock::time_point t) const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(ms) + 1;
}

void Replay::run() {
    std::size_t needed = 0;  // client messages recorded before the next server record
    for (const Record& r : rec_.records) {
        if (r.direction == Direction::Client) {
            needed++;
            continue;
        }
        if (r.direction == Direction::Recorder) break;
        waitForClient(needed);
        if (closed_) return;
        if (!opt_.fast) pace(r);
        send(rec_.bytes(r), r.length);
        if (closed_) return;
        if (r.kind == recording::SERVER_PACKET) {
            packets_++;
            switch (protocol::replyTo(rec_.bytes(r)[0])) {
            case protocol::Reply::KeepAlive: due_.push_back(recording::CLIENT_KEEP_ALIVE); break;
            case protocol::Reply::Keyboard: due_.push_back(recording::CLIENT_KEYBOARD); break;
            case protocol::Reply::Mouse: due_.push_back(recording::CLIENT_MOUSE); break;
            case protocol::Reply::None: break;
            }
        }
        bytes_ += r.length;
    }
}

// Waits until the client has sent as many messages as the recorded client
// had when the recorded server sent its next bytes.
void Replay::waitForClient(std::size_t needed) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(opt_.timeoutMs);
    while (received_ + skipped_ < needed && !closed_) {
        if (greeting_ && due_.empty()) {
            // Every request so far is answered: the rest will never come.
            const Record& missing = *replies_[got_.size() + skipped_];
            std::string what = "the recording has a " + describe(missing) +
                               " here, but the client has answered every request sent so far (" +
                               std::to_string(got_.size()) + " replies)";
            if (opt_.check) throw Failure("check failed: " + what);
            std::fprintf(stderr, "vellitor-replay: %s; going on without it\n", what.c_str());
            skipped_ = needed - received_;
            return;
        }
        if (Clock::now() >= deadline)
            throw Failure("the client sent no " + std::string(received_ == 0 ? "greeting" : "reply") +
                          " for " + seconds(opt_.timeoutMs) + " (" + std::to_string(got_.size()) +
                          " replies so far)");
        pump(msUntil(deadline), false);
    }
}

// Sleeps out the time the recorded server let pass, reading replies meanwhile.
// When the client is slower than the recorded one, the gaps stay as recorded.
void Replay::pace(const Record& r) {
    const auto target = start_ + late_ + std::chrono::microseconds(r.time);
    const auto now = Clock::now();
    if (now > target) {
        late_ += now - target;
        return;
    }
    while (Clock::now() < target && !closed_) pump(msUntil(target), false);
}

void Replay::send(const std::uint8_t* data, std::size_t n) {
    std::size_t sent = 0;
    while (sent < n && !closed_) {
        ssize_t k = ::send(fd_, data + sent, n - sent, MSG_NOSIGNAL);
        if (k > 0) {
            sent += static_cast<std::size_t>(k);
        } else if (k < 0 && errno == EINTR) {
            continue;
        } else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!pump(opt_.timeoutMs, true))
                throw Failure("the client read nothing for " + seconds(opt_.timeoutMs));
        } else {
            closed_ = true;
        }
    }
}

// Waits for the client to send something (and, when writing, for room to
// write), reading what it sent. False on time-out.
bool Replay::pump(int timeoutMs, bool writing) {
    pollfd fds[2] = {{fd_, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0}, {stop_, POLLIN, 0}};
    int r = poll(fds, 2, timeoutMs);
    if (r < 0 && errno == EINTR) return true;
    if (r < 0) throw Failure(std::string("poll: ") + std::strerror(errno));
    if (fds[1].revents) throw Failure("stopped");
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) readClient();
    return r > 0;
}

void Replay::readClient() {
    std::uint8_t buf[4096];
    for (;;) {
        ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            closed_ = true;
            return;
        }
        in_.insert(in_.end(), buf, buf + n);
        decodeReplies();
    }
}

// Takes the whole messages off the front of what the client sent.
void Replay::decodeReplies() {
    std::size_t used = 0;
    while (used < in_.size()) {
        const std::uint8_t* p = in_.data() + used;
        const std::size_t m = in_.size() - used;
        if (greeting_ && due_.empty())
            throw Failure("the client sent " + recording::byteCount(m) + " that no request asked for");
        const std::uint8_t kind = greeting_ ? due_.front() : std::uint8_t{recording::CLIENT_GREETING};
        protocol::KeyboardReport keys;
        protocol::MouseReport mouse;
        protocol::Decoded d;
        switch (kind) {
        case recording::CLIENT_GREETING: d = protocol::decodeGreeting(p, m); break;
        case recording::CLIENT_KEEP_ALIVE: d = protocol::decodeKeepAlive(p, m); break;
        case recording::CLIENT_KEYBOARD: d = protocol::decodeKeyboardReport(p, m, &keys); break;
        default: d = protocol::decodeMouseReport(p, m, &mouse); break;
        }
        if (d.status == protocol::Decoded::Malformed)
            throw Failure(std::string("the client sent bytes that are not a ") +
                          recording::kindName(Direction::Client, kind));
        if (d.status == protocol::Decoded::NeedMore) break;
        used += d.size;
        reply(kind);
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(used));
}

void Replay::reply(std::uint8_t kind) {
    received_++;
    if (kind == recording::CLIENT_GREETING) {
        greeting_ = true;
        return;
    }
    due_.pop_front();
    got_.push_back(kind);
    const std::size_t j = got_.size() - 1;
    if (opt_.check && j < replies_.size() && replies_[j]->kind != kind)
        throw Failure("check failed: reply " + std::to_string(j + 1) + " is a " +
                      recording::kindName(Direction::Client, kind) + ", but the recording has a " +
                      describe(*replies_[j]));
}

// The recording is over: the replies still due, then the end.
void Replay::finish() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(opt_.timeoutMs);
    while ((!greeting_ || !due_.empty()) && !closed_ && Clock::now() < deadline)
        pump(msUntil(deadline), false);
    std::fprintf(stderr,
                 "vellitor-replay: played %llu packets (%llu bytes) in %.2f s; the client sent %zu replies\n",
                 static_cast<unsigned long long>(packets_), static_cast<unsigned long long>(bytes_),
                 std::chrono::duration<double>(Clock::now() - start_).count(), got_.size());
    if (opt_.check && !due_.empty() && !closed_)
        throw Failure("check failed: the client did not answer " + std::to_string(due_.size()) +
                      " requests within " + seconds(opt_.timeoutMs));
}

void Replay::check() const {
    const std::size_t n = replies_.size(), r = got_.size();
    if (r < n)
        throw Failure("check failed: the client sent " + std::to_string(r) + " replies, the recording has " +
                      std::to_string(n) + " (the first missing: a " + describe(*replies_[r]) + ")");
    if (r > n && rec_.end == recording::END_SERVER_CLOSED)
        throw Failure("check failed: the client sent " + std::to_string(r) + " replies, the recording has " +
                      std::to_string(n) + " and its client answered every request before the server closed");
    std::size_t keepAlive = 0, keyboard = 0, mouse = 0;
    for (std::size_t j = 0; j < n; j++) {
        keepAlive += got_[j] == recording::CLIENT_KEEP_ALIVE;
        keyboard += got_[j] == recording::CLIENT_KEYBOARD;
        mouse += got_[j] == recording::CLIENT_MOUSE;
    }
    std::fprintf(
        stderr,
        "vellitor-replay: check passed: %zu replies as recorded, each of the recorded kind: %zu "
        "KEEP_ALIVE, %zu keyboard and %zu mouse reports (what the reports hold is not compared: it is "
        "this machine's input)\n",
        n, keepAlive, keyboard, mouse);
    if (r > n)
        std::fprintf(
            stderr,
            "vellitor-replay: %zu more replies answer requests the recorded client left unanswered (%s)\n",
            r - n, recording::endReasonText(rec_.end));
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    std::string pace = "recorded";
    double timeout = opt.timeoutMs / 1000.0;
    kit::OptionParser options(
        "vellitor-replay",
        "  Listens on 127.0.0.1:P (default 0: a free port), plays the recorded session into the\n"
        "  one client that connects, and reads its replies in step. --check compares the replies\n"
        "  with the recorded ones and exits with status 1 when they differ.");
    options.positional("FILE", &opt.path, "the recording");
    options.custom(
        "--port", "P",
        [&opt](const std::string& v) -> std::string {
            return tools::parsePort(v.c_str(), &opt.port) ? "" : "--port takes a port, not \"" + v + "\"";
        },
        "where the client connects (default 0: a free port)");
    options.custom(
        "--pace", "recorded|fast",
        [&pace](const std::string& v) -> std::string {
            if (v != "recorded" && v != "fast") return "--pace takes recorded or fast, not \"" + v + "\"";
            pace = v;
            return "";
        },
        "the recorded timing (default) or as fast as the client reads");
    options.flag("--check", &opt.check, "compare the replies with the recorded ones");
    options.value("--timeout", "SECONDS", &timeout, "how long a reply may take (default 10)")
        .atLeast(0.001)
        .atMost(86399);
    options.parseOrExit(argc, argv);
    opt.fast = pace == "fast";
    opt.timeoutMs = static_cast<int>(timeout * 1000);

    recording::Recording rec;
    try {
        rec = recording::load(opt.path);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vellitor-replay: %s: %s\n", opt.path.c_str(), e.what());
        return 2;
    }
    bool hello = false;
    for (const Record& r : rec.records)
        hello = hello || (r.direction == Direction::Server && r.kind == recording::SERVER_HANDSHAKE);
    if (!hello) {
        std::fprintf(stderr, "vellitor-replay: %s: nothing to play: the recorded server never answered\n",
                     opt.path.c_str());
        return 2;
    }

    int fd = -1;
    try {
        const int stop = tools::stopOnSignals();
        std::uint16_t port = 0;
        const int listener = tools::listenLoopback(opt.port, &port);
        std::printf("vellitor-replay listening on 127.0.0.1:%u\n", port);
        std::fflush(stdout);
        fd = tools::acceptOne(listener, stop);
        close(listener);
        if (fd < 0) throw Failure("stopped before a client came");
        tools::makeStreaming(fd);

        Replay replay(rec, opt, fd, stop);
        replay.run();
        const bool left = replay.clientLeft();
        if (!left) replay.finish();
        close(fd);
        fd = -1;
        if (left) {
            if (opt.check) throw Failure("check failed: the client closed the connection before the end");
            std::fprintf(stderr, "vellitor-replay: the client closed the connection before the end\n");
            return 0;
        }
        if (opt.check) replay.check();
        return 0;
    } catch (const std::exception& e) {
        if (fd >= 0) close(fd);
        std::fprintf(stderr, "vellitor-replay: %s\n", e.what());
        return 1;
    }
}
