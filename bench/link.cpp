/*
 * Runs the client as a child process and talks to it over a loopback connection, turning failures
 * and time-outs into Failure exceptions. A Session ties the parts together: its listener supplies
 * the port the client is started with, then it accepts the connection, checks the greeting and
 * answers with the server's hello. ClientProcess owns the child and its temporary directory, and
 * reads the child's CPU and memory use from /proc while it runs. Ending a session closes the
 * sending side first, then stops and reaps the child.
 */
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

// Takes the reason from errno, so it suits calls that set it; a missing reply or an unexpected
// greeting throws Failure directly instead.
[[noreturn]] void fail(const std::string& what) { throw Failure(what + ": " + std::strerror(errno)); }

// A file that cannot be opened gives an empty string and no error, which the /proc readers below
// rely on when a thread or process has gone.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

ClientProcess::ClientProcess(const std::string& binary, std::uint16_t port) {
    // A writable array, because mkdtemp replaces the X's in place with the name it chose.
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
    // Output and errors share one descriptor and so one file offset; two separate opens would
    // overwrite each other's text.
    spawn.out = spawn.err = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (spawn.out < 0) fail("open " + logPath);
    pid_ = kit::spawn(spawn);
    close(spawn.out);
    if (pid_ < 0) fail("fork");
}

// The test on pid_ matters: after finish() it is -1, and kill(-1, SIGKILL) would hit every process
// this user may signal. The directory goes too, so the log has to be read before this.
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

// Adds the first schedstat field, nanoseconds on a CPU, over the threads alive now: 1.5e9 and
// 0.25e9 give 1.75 s. A thread that has ended is no longer listed, so its time drops out of the
// total.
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

// The second schedstat field is the time spent runnable but waiting for a CPU. This path covers
// the main thread alone, not the sum over threads taken above, and an unreadable file gives 0.
double ClientProcess::waitingSeconds() const {
    std::istringstream in(readFile("/proc/" + std::to_string(pid_) + "/schedstat"));
    double onCpu = 0, waiting = 0;
    in >> onCpu >> waiting;
    return waiting / 1e9;
}

long ClientProcess::rssKb() const { return static_cast<long>(kit::statusField(pid_, "VmRSS")); }

// Only sends the signal; the child still has to be reaped by finish() or the destructor.
void ClientProcess::terminate() {
    if (pid_ > 0) kill(pid_, SIGTERM);
}

// The time-out can be spent twice, before and after SIGTERM, so 5 s may take 10 s before SIGKILL.
void ClientProcess::finish(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return;
    // waitpid has no time-out of its own, so this polls every 2 ms. True means the child is
    // already reaped and must not be waited for again.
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
    // Makes later calls, and the destructor's kill, skip a process ID that the system may since
    // have given to another process.
    pid_ = -1;
}

void send(kit::Connection& c, const void* data, std::size_t n) {
    if (!c.send(data, n, kWait)) fail("send");
}

void recvExact(kit::Connection& c, void* data, std::size_t n) {
    if (!c.recvExact(data, n, kWait)) throw Failure("no reply from the client (closed, or a time-out)");
}

// Zero is not an error here and is passed on, so callers must handle it.
std::size_t recvSome(kit::Connection& c, void* data, std::size_t cap) {
    const long n = c.recvSome(data, cap, kWait);
    if (n < 0) throw Failure("time-out waiting for the client's reply");
    return static_cast<std::size_t>(n);
}

Listener::Listener() {
    if (!ok()) fail("listen");
}

kit::Connection Listener::accept() {
    // Qualified because this class's own accept() hides the base's version that takes a time
    // limit.
    kit::Connection c = kit::Listener::accept(kWait);
    if (!c.open()) throw Failure("time-out waiting for a connection");
    c.noDelay();  // each packet leaves as it is written, as the client's replies do
    return c;
}

Session::Session(const std::string& binary, std::uint16_t width, std::uint16_t height)
    : client(binary, listener.port()) {
    try {
        conn = listener.accept();
        Bytes greeting(vellitor::protocol::HANDSHAKE_LEN);
        recvExact(conn, greeting.data(), greeting.size());
        if (std::memcmp(greeting.data(), vellitor::protocol::GREETING, vellitor::protocol::HANDSHAKE_LEN) !=
            0)
            throw Failure("unexpected greeting");
        send(conn, vellitor::protocol::serverHello(width, height));
    } catch (const Failure& e) {
        // The log is read here because the client member is destroyed, and its directory removed,
        // as the exception leaves the constructor.
        throw Failure(std::string(e.what()) + "\nclient log:\n" + client.log());
    }
}

void Session::end() {
    // What is still in flight is not measured: SIGTERM (SDL's quit event) ends
    // the client after the packet in progress instead of after all of it.
    conn.shutdownWrite();
    client.terminate();
    // The outcome is not checked: a client still running after 10 s is left to finish(), which
    // ends it by force if need be.
    conn.waitPeerClosed(10s);
    client.finish();
}

}  // namespace bench
