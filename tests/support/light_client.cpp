#include "light_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vellitor/decode.h"
#include "vellitor/protocol.h"

namespace vtest {

namespace proto = vellitor::protocol;

LightClient::LightClient(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        if (fd >= 0) close(fd);
        return;
    }
    conn_ = Connection(fd);
    if (!conn_.send(VELLITOR_GREETING, 3)) conn_.close();
}

LightClient::~LightClient() { stop(); }

void LightClient::start() {
    if (!thread_.joinable() && conn_.open()) thread_ = std::thread([this] { run(); });
}

void LightClient::stall() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

void LightClient::stop() {
    stall();
    conn_.abort();
}

void LightClient::hold(std::vector<std::uint8_t> keys) {
    std::lock_guard<std::mutex> lock(mutex_);
    keys_ = std::move(keys);
}

std::string LightClient::title() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return title_;
}

double LightClient::frameRate(std::chrono::milliseconds window) {
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t first = frames();
    std::this_thread::sleep_for(window);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(frames() - first) / s;
}

void LightClient::run() {
    std::vector<std::uint8_t> in;
    bool greeted = false;
    std::uint8_t buf[65536];
    while (!stopping_) {
        pollfd p{conn_.fd(), POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = recv(conn_.fd(), buf, sizeof(buf), 0);
        if (n <= 0) {
            ended_ = true;
            return;
        }
        in.insert(in.end(), buf, buf + n);
        std::size_t at = 0;
        if (!greeted) {
            proto::ServerHello hello;
            auto d = proto::decodeServerHello(in.data(), in.size(), &hello);
            if (d.status == proto::Decoded::NeedMore) continue;
            if (d.status == proto::Decoded::Malformed) {
                ended_ = true;
                return;
            }
            at = d.size;
            greeted = true;
        }
        Bytes out;
        while (at < in.size()) {
            auto d = proto::packetSize(in.data() + at, in.size() - at);
            if (d.status != proto::Decoded::Complete || at + d.size > in.size()) break;
            const std::uint8_t type = in[at];
            if (type == PKT_SET_WINDOW_TITLE && d.size >= 2) {
                std::lock_guard<std::mutex> lock(mutex_);
                title_.assign(reinterpret_cast<const char*>(&in[at + 2]), d.size - 2);
            }
            switch (proto::replyTo(type)) {
            case proto::Reply::KeepAlive:
                out.push_back(KEEP_ALIVE);
                frames_++;
                break;
            case proto::Reply::Keyboard: {
                std::lock_guard<std::mutex> lock(mutex_);
                out.push_back(KEYBOARD_REPORT);
                out.push_back(static_cast<std::uint8_t>(keys_.size()));
                out.insert(out.end(), keys_.begin(), keys_.end());
                break;
            }
            case proto::Reply::Mouse: out.insert(out.end(), {0, 0, 0, 0, 0}); break;
            case proto::Reply::None: break;
            }
            at += d.size;
        }
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
        if (!out.empty() && !conn_.send(out)) {
            ended_ = true;
            return;
        }
    }
}

}  // namespace vtest
