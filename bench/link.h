// The game server's side of a benchmark: a loopback listener, the real client
// as a child process, and the connection between them.
//
// Every wait has a time-out; a benchmark that stalls throws instead of hanging.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "kit/net.h"
#include "vellitor/encode.h"

namespace bench {

using vellitor::protocol::Bytes;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;  // the longest any single wait may take

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

double secondsSince(Clock::time_point t);

// The client binary running headless in a scratch directory: dummy video
// driver (software renderer), dummy audio driver, log to a file.
class ClientProcess {
public:
    ClientProcess(const std::string& binary, std::uint16_t port);
    ~ClientProcess();
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string log() const;
    // User plus system time of all its threads, in seconds (/proc/PID/stat,
    // in clock ticks of 10 ms).
    double cpuSeconds() const;
    // The same time to the nanosecond: the sum over its threads of
    // /proc/PID/task/TID/schedstat.
    double cpuSecondsExact() const;
    // Time its main thread has spent runnable but waiting for a CPU, in
    // seconds (/proc/PID/schedstat).
    double waitingSeconds() const;
    // Resident set size in KB (VmRSS of /proc/PID/status).
    long rssKb() const;
    // SIGTERM, which SDL turns into its quit event.
    void terminate();
    // Waits for it to end; kills it when it does not end in time.
    void finish(std::chrono::milliseconds timeout = 10s);

private:
    pid_t pid_ = -1;
    std::string dir_;
};

// kit::Connection's calls for the benchmark: each waits at most kWait and
// throws Failure where kit's returns false, so that a workload that stalls or
// loses its client stops with the reason.
void send(kit::Connection& c, const void* data, std::size_t n);
inline void send(kit::Connection& c, const Bytes& b) { send(c, b.data(), b.size()); }
void recvExact(kit::Connection& c, void* data, std::size_t n);
// Whatever is there, at least one byte; 0 at the end of the stream.
std::size_t recvSome(kit::Connection& c, void* data, std::size_t cap);
// A listener on 127.0.0.1 and a port the system picked; throws Failure when
// there is none.
struct Listener : kit::Listener {
    Listener();
    kit::Connection accept();  // throws Failure at the time-out
};

// One client on one connection, past the handshake.
struct Session {
    Listener listener;
    ClientProcess client;
    kit::Connection conn;
    Session(const std::string& binary, std::uint16_t width, std::uint16_t height);
    // Closes the server's end and waits for the client to end.
    void end();
};

}  // namespace bench
