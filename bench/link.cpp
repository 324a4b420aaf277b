#include "link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "kit/net.h"
#include "kit/proc.h"
#include "kit/process.h"

namespace bench {
namespace {

[[noreturn]] void fail(const std::string& what) { throw Failure(what + ": " + std::strerror(errno)); }

int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is ready for events; false at the time-out.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, remainingMs(deadline));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) fail("poll");
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

ClientProcess::ClientProcess(const std::string& binary, std::uint16_t port) {
    char tmpl[] = "/tmp/vellitor-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) fail("mkdtemp");
    dir_ = tmpl;

    kit::Spawn spawn;
    spawn.argv = {binary, "127.0.0.1", std::to_string(port)};
    spawn.env = kit::environment(
        {{"SDL_VIDEODRIVER", "dummy"}, {"SDL_RENDER_DRIVER", "software"}, {"SDL_AUDIODRIVER", "dummy"}},
        {"SDL_"});
    spawn.dir = dir_;
    std::string logPath = dir_ + "/client.log";
    spawn.out = spawn.err = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (spawn.out < 0) fail("open " + logPath);
    pid_ = kit::spawn(spawn);
    close(spawn.out);
    if (pid_ < 0) fail("fork");
}

ClientProcess::~ClientProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string ClientProcess::log() const { return readFile(dir_ + "/client.log"); }

double ClientProcess::cpuSeconds() const {
    const double seconds = kit::cpuSeconds(pid_);
    if (seconds < 0) throw Failure("cannot read /proc/PID/stat");
    return seconds;
}

double ClientProcess::cpuSecondsExact() const {
    double total = 0;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
        std::istringstream in(readFile(task.path().string() + "/schedstat"));
        double onCpu = 0;
        if (in >> onCpu) total += onCpu / 1e9;
    }
    return total;
}

double ClientProcess::waitingSeconds() const {
    std::istringstream in(readFile("/proc/" + std::to_string(pid_) + "/schedstat"));
    double onCpu = 0, waiting = 0;
    in >> onCpu >> waiting;
    return waiting / 1e9;
}

long ClientProcess::rssKb() const { return static_cast<long>(kit::statusField(pid_, "VmRSS")); }

void ClientProcess::terminate() {
    if (pid_ > 0) kill(pid_, SIGTERM);
}

void ClientProcess::finish(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return;
    auto exited = [this](Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    };
    // Still busy with what was sent: SIGTERM (SDL's quit event) ends it after
    // the packet in progress, through its normal exit (profilers write out).
    if (!exited(Clock::now() + timeout)) {
        kill(pid_, SIGTERM);
        if (!exited(Clock::now() + timeout)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_ = -1;
}

Connection::Connection(int fd) : fd_(fd) {
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    timeval tv{static_cast<time_t>(std::chrono::seconds(kWait).count()), 0};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

Connection::~Connection() {
    if (fd_ >= 0) close(fd_);
}

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void Connection::send(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR) continue;
            fail("send");
        }
        p += k;
        n -= static_cast<std::size_t>(k);
    }
}

void Connection::recvExact(void* data, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(data);
    auto deadline = Clock::now() + kWait;
    while (n > 0) {
        if (!waitFor(fd_, POLLIN, deadline)) throw Failure("time-out waiting for the client's reply");
        ssize_t k = ::recv(fd_, p, n, 0);
        if (k == 0) throw Failure("the client closed the connection");
        if (k < 0) {
            if (errno == EINTR) continue;
            fail("recv");
        }
        p += k;
        n -= static_cast<std::size_t>(k);
    }
}

std::size_t Connection::recvSome(void* data, std::size_t cap) {
    auto deadline = Clock::now() + kWait;
    for (;;) {
        if (!waitFor(fd_, POLLIN, deadline)) throw Failure("time-out waiting for the client's reply");
        ssize_t k = ::recv(fd_, data, cap, 0);
        if (k >= 0) return static_cast<std::size_t>(k);
        if (errno != EINTR) fail("recv");
    }
}

void Connection::shutdownWrite() {
    if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

void Connection::drainUntilClosed(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    char sink[4096];
    while (fd_ >= 0 && waitFor(fd_, POLLIN, deadline)) {
        ssize_t k = ::recv(fd_, sink, sizeof(sink), 0);
        if (k == 0 || (k < 0 && errno != EINTR)) return;
    }
}

Listener::Listener() {
    fd_ = kit::listenLoopback(0, 4, &port_);
    if (fd_ < 0) fail("listen");
}

Listener::~Listener() {
    if (fd_ >= 0) close(fd_);
}

Connection Listener::accept(std::chrono::milliseconds timeout) {
    if (!waitFor(fd_, POLLIN, Clock::now() + timeout)) throw Failure("time-out waiting for a connection");
    int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) fail("accept");
    return Connection(fd);
}

Session::Session(const std::string& binary, std::uint16_t width, std::uint16_t height)
    : client(binary, listener.port()) {
    try {
        conn = listener.accept();
        Bytes greeting(vellitor::protocol::HANDSHAKE_LEN);
        conn.recvExact(greeting.data(), greeting.size());
        if (std::memcmp(greeting.data(), vellitor::protocol::GREETING, vellitor::protocol::HANDSHAKE_LEN) !=
            0)
            throw Failure("unexpected greeting");
        conn.send(vellitor::protocol::serverHello(width, height));
    } catch (const Failure& e) {
        throw Failure(std::string(e.what()) + "\nclient log:\n" + client.log());
    }
}

void Session::end() {
    // What is still in flight is not measured: SIGTERM (SDL's quit event) ends
    // the client after the packet in progress instead of after all of it.
    conn.shutdownWrite();
    client.terminate();
    conn.drainUntilClosed();
    client.finish();
}

}  // namespace bench
