// Drives the real vellitor binary from a test: a loopback server that plays
// the game server's side, the client as a child process in a fresh temporary
// directory, its log, its exit status and the frames it presents.
//
// Every wait takes a time-out, so a faulty client fails a test rather than
// hanging it.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/net.h"
#include "vellitor/encode.h"

namespace vtest {

using vellitor::protocol::Bytes;
using Duration = std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr Duration kWait = 10s;  // the default time-out of every wait

struct Pixel {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Pixel& o) const { return r == o.r && g == o.g && b == o.b; }
    bool operator!=(const Pixel& o) const { return !(*this == o); }
};
std::ostream& operator<<(std::ostream& os, const Pixel& p);

// One presented frame, as SDL's dummy video driver saved it.
struct Frame {
    int width = 0, height = 0;
    std::vector<Pixel> pixels;  // rows top first
    Pixel at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    // Number of pixels in the rectangle [x0, x1) x [y0, y1) equal to p.
    int count(Pixel p, int x0, int y0, int x1, int y1) const;
    int count(Pixel p) const { return count(p, 0, 0, width, height); }
};
std::optional<Frame> loadFrame(const std::string& bmpPath);

struct ExitStatus {
    bool exited = false;  // false: killed by a signal
    int code = 0;         // exit code, or the signal's number
};
std::ostream& operator<<(std::ostream& os, const ExitStatus& s);

struct ClientOptions {
    std::string videoDriver = "dummy";  // "x11" with display set for a real X server
    std::string audioDriver = "dummy";
    std::string audioFile;                   // non-empty: SDL's disk driver records into it
    std::string display;                     // DISPLAY for the x11 driver
    std::map<std::string, std::string> env;  // extra variables, applied last
    std::uint64_t addressSpaceLimit = 0;     // RLIMIT_AS of the child, 0 for none
};

// A running client process. The destructor kills it if it still runs, shows
// its log when the test failed and removes its directory.
class Client {
public:
    Client(const std::vector<std::string>& args, const ClientOptions& opts = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    static std::string binary();
    pid_t pid() const { return pid_; }
    const std::string& dir() const { return dir_; }

    std::string log() const;  // everything written to stdout and stderr so far
    int countLog(const std::string& needle) const;
    bool waitForLog(const std::string& needle, Duration timeout = kWait, int times = 1) const;

    bool running();
    std::optional<ExitStatus> waitExit(Duration timeout = kWait);
    void terminate();  // SIGTERM, which SDL turns into its quit event

    // The n-th presented frame (counting from 1), once its file is complete.
    std::optional<Frame> waitForFrame(int n, Duration timeout = kWait) const;
    std::string framePath(int n) const;
    int frameFiles() const;  // how many frames have been saved
    // The newest frame saved whole, and its number; nullopt before the first.
    std::optional<Frame> newestFrame(int* number = nullptr) const;

private:
    std::string dir_;
    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
};

// The loopback Listener and Connection of kit/net.h, where every wait has a
// time-out.
using kit::Connection;
using kit::Listener;

// The game server's side of one connection, on 127.0.0.1 and a port the OS
// chose.
class TestServer : public Connection {
public:
    TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const { return listener_.port(); }

    // Starts the client with "127.0.0.1 <port>".
    std::unique_ptr<Client> launch(const ClientOptions& opts = {}) const;

    bool accept(Duration timeout = kWait);
    // Reads the greeting and checks it; false when it is not the right word.
    bool readGreeting(Duration timeout = kWait);
    // The full handshake: greeting in, answer and window size out.
    bool handshake(std::uint16_t width, std::uint16_t height, Duration timeout = kWait);

    void closeConnection() { close(); }
    void closeListener() { listener_.close(); }
    int connectionFd() const { return fd(); }

private:
    Listener listener_;
};

// A private X server (Xvfb) on a display number it picks itself.
class Xvfb {
public:
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// A suite with a private X server: it starts when a test first asks for
// display() and stops after the suite; a suite that defines
// TearDownTestSuite calls this one's.
class XServerTest : public ::testing::Test {
protected:
    static void TearDownTestSuite();
    static const std::string& display();  // "" when Xvfb did not start

private:
    static Xvfb* xvfb_;
};

struct CommandResult {
    bool finished = false;  // false: killed at the time-out
    int code = -1;
    std::string out;  // standard output
};
// Runs argv[0] from PATH with extra environment variables, with a time-out.
CommandResult runCommand(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {}, Duration timeout = kWait);
// xdotool on the given display; trailing white space is cut from its output.
CommandResult xdotool(const std::string& display, const std::vector<std::string>& args,
                      Duration timeout = kWait);

// The id of a mapped window of the process, or "" when none shows up in time.
// Call it once the client has answered a refresh: while SDL makes the renderer
// it may replace the first window it opened with another.
std::string findWindow(const std::string& display, pid_t pid, Duration timeout = kWait);

// Options for a client on a real X server, drawing with the software renderer.
ClientOptions onDisplay(const std::string& display);

// Polls pred every few milliseconds until it holds or the time-out passes.
template <typename Pred>
bool waitUntil(Pred pred, Duration timeout = kWait);

// True when the client was built with a sanitizer that cannot run under an
// address-space limit.

// The server library's event loops for what this scope makes: n of them
// (VELLITOR_THREADS), as the loops start anew once nothing holds them; 0
// for one a core. Make it before any Server or Worlds of the test.
class ScopedLoops {
public:
    explicit ScopedLoops(int n);
    ~ScopedLoops();
    ScopedLoops(const ScopedLoops&) = delete;
    ScopedLoops& operator=(const ScopedLoops&) = delete;

private:
    std::optional<std::string> before_;
};

bool clientUnderAddressSanitizer();

// A size field of /proc/PID/status (VmSize, VmPeak, VmHWM, ...) in bytes; 0
// when the process or the field is not there.
std::uint64_t procStatusBytes(pid_t pid, const std::string& field);

}  // namespace vtest

#include <thread>

template <typename Pred>
bool vtest::waitUntil(Pred pred, Duration timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
