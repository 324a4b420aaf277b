/*
 * Starts a child program with its standard output and error joined in one pipe, and gathers what
 * it prints while a caller waits. Nothing reads in the background: waitForOutput() holds the one
 * read, and port() and waitExit() go through it, so output_ grows during those calls alone.
 * running() reaps the child and fills status_, after which the pid gets no more signals.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "kit/process.h"

namespace vtest {

Process::Process(std::vector<std::string> argv) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    kit::Spawn spawn;
    spawn.argv = std::move(argv);
    spawn.out = spawn.err = out[1];
    pid_ = kit::spawn(spawn);
    // The parent must drop its write end: while it stayed open, read() would never report the end
    // of the output.
    close(out[1]);
    if (pid_ < 0) {
        close(out[0]);
        throw std::runtime_error("fork failed");
    }
    out_ = out[0];
}

Process::~Process() {
    // running() reaps a child that has already ended; the blocking waitpid() collects the one just
    // killed, so no zombie is left.
    if (running()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "---- output of %d:\n%s", pid_, output_.c_str());
}

bool Process::waitForOutput(const std::string& needle, Duration timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
        if (out_ < 0 || left.count() <= 0) return false;
        pollfd p{out_, POLLIN, 0};
        // A closed pipe wakes poll() too, as POLLHUP needs no asking; read() then returns 0.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof(buf));
        if (n <= 0) {
            close(out_);
            out_ = -1;
        } else {
            output_.append(buf, static_cast<std::size_t>(n));
        }
    }
    return true;
}

std::uint16_t Process::port(Duration timeout) {
    const std::string marker = "listening on ";
    auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!waitForOutput(marker, timeout)) return 0;
    const std::size_t at = output_.find(marker);
    auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
    if (!waitForOutput("\n", left) || output_.find('\n', at) == std::string::npos) return 0;
    return kit::listeningPort(output_);
}

std::unique_ptr<Client> Process::connect(const ClientOptions& opts) {
    const std::uint16_t p = port();
    if (p == 0) return nullptr;
    return std::make_unique<Client>(std::vector<std::string>{"127.0.0.1", std::to_string(p)}, opts);
}

void Process::signal(int sig) {
    if (running()) kill(pid_, sig);
}

bool Process::running() {
    if (status_ || pid_ <= 0) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return true;
    status_ = WIFEXITED(st) ? ExitStatus{true, WEXITSTATUS(st)} : ExitStatus{false, WTERMSIG(st)};
    return false;
}

std::optional<ExitStatus> Process::waitExit(Duration timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Emptying the pipe comes before the wait for the exit, since a child blocked on a full pipe
    // could not end.
    waitForOutput(std::string(1, '\0'), timeout);  // reads until the pipe closes
    auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
    // The deadline may have passed by now, hence the floor of zero.
    if (!waitUntil([&] { return !running(); }, left > Duration(0) ? left : Duration(0))) return std::nullopt;
    return status_;
}

}  // namespace vtest
