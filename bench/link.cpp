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

extern char** environ;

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

    // Everything the child needs is built before fork: after it, only calls
    // that are safe in the child of a threaded process.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        if (kv.rfind("SDL_", 0) != 0) env.push_back(kv);
    }
    env.push_back("SDL_VIDEODRIVER=dummy");
    env.push_back("SDL_RENDER_DRIVER=software");
    env.push_back("SDL_AUDIODRIVER=dummy");
    std::string portText = std::to_string(port);
    std::vector<std::string> args = {binary, "127.0.0.1", portText};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string logPath = dir_ + "/client.log";
    int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (logFd < 0) fail("open " + logPath);

    pid_ = fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
        if (chdir(dir_.c_str()) != 0) _exit(127);
        dup2(logFd, 1);
        dup2(logFd, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(logFd);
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
    std::string stat = readFile("/proc/" + std::to_string(pid_) + "/stat");
    // Fields after the command name, which is in parentheses and may hold spaces.
    auto close = stat.rfind(')');
    if (close == std::string::npos) throw Failure("cannot read /proc/PID/stat");
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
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

long ClientProcess::rssKb() const {
    std::istringstream in(readFile("/proc/" + std::to_string(pid_) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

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
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) fail("bind");
    if (listen(fd_, 4) != 0) fail("listen");
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
    port_ = ntohs(addr.sin_port);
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
