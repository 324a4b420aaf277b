// vellitor-record LISTEN_PORT SERVER_HOST SERVER_PORT -o FILE
//
// Sits between one client and a game server as a TCP proxy and writes the
// session to FILE (docs/recording.md). The proxy thread forwards every byte
// the moment it is read and queues a copy, stamped with its arrival time, for
// the framing thread, which cuts the streams into records and writes them: so
// recording never holds a byte back.
//
// The session ends when either side closes. When the server closes first, the
// client still gets every byte, and its last replies are recorded until it
// closes too (or stalls for two seconds).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framer.h"
#include "kit/options.h"
#include "net.h"
#include "recording.h"

namespace {

using namespace vellitor;
using recording::Direction;
using recording::EndReason;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kMaxPending = 4 * 1024 * 1024;  // unsent bytes before the proxy stops reading that side
// How long the end of a session may stall before the recorder gives up on it.
constexpr auto kGrace = std::chrono::seconds(2);

// What the proxy hands the framing thread: bytes as read, or the end.
struct Chunk {
    Direction from = Direction::Server;  // Recorder: the session is over
    std::uint64_t time = 0;
    std::vector<std::uint8_t> bytes;
    EndReason reason = recording::END_STOPPED;
};

class ChunkQueue {
public:
    void push(Chunk c) {
        {
            std::lock_guard<std::mutex> lock(m_);
            q_.push_back(std::move(c));
        }
        cv_.notify_one();
    }
    Chunk pop() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return !q_.empty(); });
        Chunk c = std::move(q_.front());
        q_.pop_front();
        return c;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Chunk> q_;
};

// One direction of the proxy.
struct Pipe {
    Pipe(Direction d, int from, int to) : from(d), in(from), out(to) {}
    Direction from;
    int in, out;
    std::vector<std::uint8_t> pending;  // read, not yet forwarded
    bool eof = false;                   // nothing more will be read
    bool broken = false;                // the receiving side is gone; bytes are dropped
};

class Proxy {
public:
    Proxy(int client, int server, int stop, ChunkQueue& queue)
        : client_(client), server_(server), stop_(stop), queue_(queue) {}

    // Forwards until the session ends; returns why.
    EndReason run();
    std::uint64_t now() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count());
    }

private:
    // Both say whether anything moved.
    bool read(Pipe& p);
    bool flush(Pipe& p);

    int client_, server_, stop_;
    ChunkQueue& queue_;
    Clock::time_point start_ = Clock::now();
    Pipe down_{Direction::Server, server_, client_};  // server to client
    Pipe up_{Direction::Client, client_, server_};    // client to server
};

bool Proxy::read(Pipe& p) {
    std::uint8_t buf[kReadSize];
    ssize_t n = recv(p.in, buf, sizeof(buf), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    if (n <= 0) {
        p.eof = true;
        return true;
    }
    // Queued before it is forwarded, so a reply to it cannot be framed first.
    queue_.push({p.from, now(), std::vector<std::uint8_t>(buf, buf + n), recording::END_STOPPED});
    p.pending.insert(p.pending.end(), buf, buf + n);
    flush(p);
    return true;
}

bool Proxy::flush(Pipe& p) {
    std::size_t sent = 0;
    while (sent < p.pending.size() && !p.broken) {
        ssize_t n = send(p.out, p.pending.data() + sent, p.pending.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            p.broken = true;
        }
    }
    if (p.broken) sent = p.pending.size();
    p.pending.erase(p.pending.begin(), p.pending.begin() + static_cast<std::ptrdiff_t>(sent));
    return sent > 0;
}

EndReason Proxy::run() {
    std::optional<EndReason> reason;
    bool clientShut = false;
    auto progress = Clock::now();
    for (;;) {
        if (!reason && down_.eof) reason = recording::END_SERVER_CLOSED;
        if (!reason && up_.eof) reason = recording::END_CLIENT_CLOSED;
        // What the client sent still goes to the server; nothing the server
        // sends now can reach the client.
        if (reason == recording::END_CLIENT_CLOSED && (up_.pending.empty() || up_.broken)) return *reason;
        if (reason == recording::END_SERVER_CLOSED) {
            if (!clientShut && (down_.pending.empty() || down_.broken)) {
                shutdown(client_, SHUT_WR);  // the client reads the end after every byte
                clientShut = true;
            }
            if (up_.eof) return *reason;
        }
        if (reason && Clock::now() - progress >= kGrace) return *reason;

        short clientEvents = 0, serverEvents = 0;
        if (!up_.eof && up_.pending.size() < kMaxPending) clientEvents |= POLLIN;
        if (!down_.pending.empty() && !down_.broken) clientEvents |= POLLOUT;
        if (!down_.eof && !reason && down_.pending.size() < kMaxPending) serverEvents |= POLLIN;
        if (!up_.pending.empty() && !up_.broken) serverEvents |= POLLOUT;
        pollfd fds[3] = {{clientEvents ? client_ : -1, clientEvents, 0},
                         {serverEvents ? server_ : -1, serverEvents, 0},
                         {stop_, POLLIN, 0}};
        int timeout = -1;
        if (reason) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(progress + kGrace - Clock::now());
            timeout = static_cast<int>(std::max<long long>(left.count(), 0) + 1);
        }
        int r = poll(fds, 3, timeout);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || fds[2].revents) return recording::END_STOPPED;
        bool moved = false;
        if (fds[0].revents & POLLOUT) moved |= flush(down_);
        if (fds[1].revents & POLLOUT) moved |= flush(up_);
        // An error or a hang-up shows as a failed or empty read.
        if (fds[1].revents && (serverEvents & POLLIN)) moved |= read(down_);
        if (fds[0].revents && (clientEvents & POLLIN)) moved |= read(up_);
        if ((fds[0].revents & (POLLERR | POLLHUP)) && !(clientEvents & POLLIN)) down_.broken = true;
        if ((fds[1].revents & (POLLERR | POLLHUP)) && !(serverEvents & POLLIN)) up_.broken = true;
        if (moved) progress = Clock::now();
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string listenText, serverHost, serverText, path;
    kit::OptionParser options("vellitor-record",
                              "  Listens on 127.0.0.1:LISTEN_PORT (0 picks a free port), forwards the one client\n"
                              "  that connects to SERVER_HOST:SERVER_PORT and records the session to FILE.");
    options.positional("LISTEN_PORT", &listenText, "where the client connects (0: a free port)");
    options.positional("SERVER_HOST", &serverHost, "the game server's address");
    options.positional("SERVER_PORT", &serverText, "the game server's port");
    options.value("-o", "FILE", &path, "the recording (required)");
    options.parseOrExit(argc, argv);
    std::uint16_t listenPort = 0, serverPort = 0;
    if (path.empty()) options.fail("-o FILE is required");
    if (!tools::parsePort(listenText.c_str(), &listenPort)) options.fail("LISTEN_PORT is no port: " + listenText);
    if (!tools::parsePort(serverText.c_str(), &serverPort)) options.fail("SERVER_PORT is no port: " + serverText);

    try {
        const int stop = tools::stopOnSignals();
        // Created first, so a path that cannot be written fails before anyone connects.
        recording::Writer writer(path);
        std::uint16_t port = 0;
        const int listener = tools::listenLoopback(listenPort, &port);
        std::printf("vellitor-record listening on 127.0.0.1:%u\n", port);
        std::fflush(stdout);

        const int client = tools::acceptOne(listener, stop);
        close(listener);
        if (client < 0) {
            std::fprintf(stderr, "vellitor-record: stopped before a client came\n");
            std::remove(path.c_str());
            return 0;
        }
        int server = -1;
        try {
            server = tools::connectTo(serverHost, serverPort);
        } catch (const std::exception& e) {
            close(client);
            std::remove(path.c_str());
            throw;
        }
        tools::makeStreaming(client);
        tools::makeStreaming(server);
        std::fprintf(stderr, "vellitor-record: a client connected; recording to %s\n", path.c_str());

        writer.start(tools::unixMicros());
        recording::Framer framer(writer);
        ChunkQueue queue;
        bool written = true;
        std::thread framing([&] {
            for (;;) {
                Chunk c = queue.pop();
                if (c.from == Direction::Recorder) {
                    written = framer.finish(c.reason, c.time);
                    return;
                }
                if (c.from == Direction::Server)
                    framer.server(c.time, c.bytes.data(), c.bytes.size());
                else
                    framer.client(c.time, c.bytes.data(), c.bytes.size());
            }
        });

        Proxy proxy(client, server, stop, queue);
        const EndReason reason = proxy.run();
        close(client);
        close(server);
        queue.push({Direction::Recorder, proxy.now(), {}, reason});
        framing.join();

        int status = 0;
        if (!framer.error().empty()) {
            std::fprintf(stderr, "vellitor-record: the recording stopped early: %s\n",
                         framer.error().c_str());
            status = 1;
        }
        if (!written) {
            std::fprintf(stderr, "vellitor-record: writing %s failed\n", path.c_str());
            return 1;
        }
        if (framer.droppedClientBytes() > 0 && framer.error().empty())
            std::fprintf(stderr, "vellitor-record: %zu bytes of an unfinished reply were not recorded\n",
                         framer.droppedClientBytes());
        std::fprintf(stderr, "vellitor-record: %s; %llu packets and %llu replies in %s\n",
                     recording::endReasonText(reason), static_cast<unsigned long long>(framer.packets()),
                     static_cast<unsigned long long>(framer.replies()), path.c_str());
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vellitor-record: %s\n", e.what());
        return 1;
    }
}
