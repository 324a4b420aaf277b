/*
 * Runs the client as a child process and judges it from outside, by its log file, its saved BMP
 * frames and its wait status. Log and frames are files in the client's own directory, polled with
 * waitUntil, so no pipe to the child can fill up. TestServer is the peer: launch starts the
 * client, then accept or handshake must take its connection. Xvfb, xdotool and findWindow serve
 * clients that draw on an X server, and runCommand runs helper programs and collects their output.
 */
#include "harness.h"

#include <SDL.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "kit/net.h"
#include "kit/proc.h"
#include "kit/process.h"

namespace vtest {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because the result goes to poll, where a negative time-out means wait for ever. A
// deadline 3 ms past gives 0.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool currentTestFailed() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info != nullptr && info->result()->Failed();
}

}  // namespace

// The casts print the channels as numbers, where a std::uint8_t would go out as a character. Alpha
// is left out, as operator== ignores it.
std::ostream& operator<<(std::ostream& os, const Pixel& p) {
    return os << "rgb(" << int(p.r) << "," << int(p.g) << "," << int(p.b) << ")";
}

std::ostream& operator<<(std::ostream& os, const ExitStatus& s) {
    return os << (s.exited ? "exit " : "signal ") << s.code;
}

// The bounds are clamped to the frame, so a rectangle over the edge counts its inner part: x0 = -5
// with x1 = 10 covers columns 0 to 9.
int Frame::count(Pixel p, int x0, int y0, int x1, int y1) const {
    int n = 0;
    for (int y = std::max(0, y0); y < std::min(height, y1); ++y)
        for (int x = std::max(0, x0); x < std::min(width, x1); ++x) n += at(x, y) == p;
    return n;
}

std::optional<Frame> loadFrame(const std::string& bmpPath) {
    SDL_Surface* raw = SDL_LoadBMP(bmpPath.c_str());
    if (raw == nullptr) return std::nullopt;
    // RGBA32 fixes the order in memory, R, G, B, A on either endianness, so the loop below can
    // take p[0] to p[3] as the channels.
    SDL_Surface* s = SDL_ConvertSurfaceFormat(raw, SDL_PIXELFORMAT_RGBA32, 0);
    SDL_FreeSurface(raw);
    if (s == nullptr) return std::nullopt;
    Frame f;
    f.width = s->w;
    f.height = s->h;
    f.pixels.resize(static_cast<std::size_t>(s->w) * s->h);
    SDL_LockSurface(s);
    for (int y = 0; y < s->h; ++y) {
        // Rows step by pitch, not by 4 * w, since a surface may pad them; the copy in f.pixels is
        // packed.
        const auto* row =
            static_cast<const std::uint8_t*>(s->pixels) + static_cast<std::size_t>(y) * s->pitch;
        for (int x = 0; x < s->w; ++x) {
            const std::uint8_t* p = row + 4 * x;
            f.pixels[static_cast<std::size_t>(y) * s->w + x] = Pixel{p[0], p[1], p[2], p[3]};
        }
    }
    SDL_UnlockSurface(s);
    SDL_FreeSurface(s);
    return f;
}

// ---------------------------------------------------------------- Client

std::string Client::binary() {
    if (const char* override = std::getenv("VELLITOR_BINARY")) return override;
    return VELLITOR_BINARY_PATH;
}

// The directory comes first, as the log is opened in it and the child starts there, which puts its
// frame files beside the log. Throws when directory, log or child cannot be made.
Client::Client(const std::vector<std::string>& args, const ClientOptions& opts) {
    char tmpl[] = "/tmp/vellitor-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;

    std::map<std::string, std::string> vars = {
        {"SDL_VIDEODRIVER", opts.videoDriver},
        {"SDL_AUDIODRIVER", opts.audioDriver},
    };
    // Makes SDL's dummy driver write its frames as BMP files into the working directory, where
    // framePath and newestFrame look for them.
    if (opts.videoDriver == "dummy") vars["SDL_VIDEO_DUMMY_SAVE_FRAMES"] = "1";
    if (!opts.audioFile.empty()) {
        vars["SDL_AUDIODRIVER"] = "disk";
        vars["SDL_DISKAUDIOFILE"] = opts.audioFile;
    }
    if (!opts.display.empty()) vars["DISPLAY"] = opts.display;
    // Last, so that a test's own variables win over the settings above.
    for (const auto& [k, v] : opts.env) vars[k] = v;
    kit::Spawn spawn;
    spawn.argv = {binary()};
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    // SDL and X settings come from opts alone, and so does TLS trust: nothing
    // inherited widens it beyond what a test gives.
    spawn.env = kit::environment(vars, {"SDL_", "DISPLAY", "VELLITOR_TLS_", "SSL_CERT_"});
    spawn.dir = dir_;
    const int log = open((dir_ + "/client.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) throw std::runtime_error("cannot create the client's log");
    spawn.in = kit::kDevNull;
    spawn.out = spawn.err = log;
    spawn.addressSpace = opts.addressSpaceLimit;
    spawn.terminalSignals = true;
    pid_ = kit::spawn(spawn);
    close(log);
    if (pid_ < 0) throw std::runtime_error("fork failed");
}

// A child still running is killed and reaped before the log is read and the directory removed. The
// directory stays when the test failed or VELLITOR_KEEP_TEST_DIRS is set.
Client::~Client() {
    if (running()) {
        kill(pid_, SIGKILL);
        waitExit(5s);
    }
    bool failed = currentTestFailed();
    if (failed)
        std::fprintf(stderr, "---- client log (%s) ----\n%s---- end of client log ----\n", dir_.c_str(),
                     log().c_str());
    if (!failed && std::getenv("VELLITOR_KEEP_TEST_DIRS") == nullptr) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string Client::log() const {
    std::ifstream in(dir_ + "/client.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Matches do not overlap: "aa" is found twice in "aaaa". The needle must not be empty, as the
// search moves on by its length.
int Client::countLog(const std::string& needle) const {
    std::string text = log();
    int n = 0;
    for (std::size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size()))
        ++n;
    return n;
}

bool Client::waitForLog(const std::string& needle, Duration timeout, int times) const {
    return waitUntil([&] { return countLog(needle) >= times; }, timeout);
}

// Reaps the child on the first call after its end and keeps the result in status_. Later calls
// answer from there, since a reaped pid may pass to another process and must not be waited for or
// signalled again.
bool Client::running() {
    if (status_) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == 0) return true;
    if (r == pid_) {
        status_ = WIFEXITED(st) ? ExitStatus{true, WEXITSTATUS(st)} : ExitStatus{false, WTERMSIG(st)};
    } else {
        // waitpid failed, so the real status is unknown: the client counts as ended, with signal
        // number 0.
        status_ = ExitStatus{false, 0};
    }
    return false;
}

std::optional<ExitStatus> Client::waitExit(Duration timeout) {
    if (!waitUntil([&] { return !running(); }, timeout)) return std::nullopt;
    return status_;
}

void Client::terminate() {
    if (running()) kill(pid_, SIGTERM);
}

// Eight digits match SDL's file names: frame 3 is SDL_window*-00000003.bmp. Returns "" while there
// is no such file; one that is found may still be half written.
std::string Client::framePath(int n) const {
    char name[64];
    std::snprintf(name, sizeof(name), "/SDL_window*-%08d.bmp", n);
    std::string pattern = dir_ + name;
    glob_t g;
    std::string found;
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) found = g.gl_pathv[0];
    globfree(&g);
    return found;
}

int Client::frameFiles() const {
    std::string pattern = dir_ + "/SDL_window*-*.bmp";
    glob_t g;
    int n = 0;
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0) n = static_cast<int>(g.gl_pathc);
    globfree(&g);
    return n;
}

std::optional<Frame> Client::newestFrame(int* n) const {
    std::string pattern = dir_ + "/SDL_window*-*.bmp";
    glob_t g;
    std::vector<std::string> paths;
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0) paths.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
    globfree(&g);
    // By frame number (the window's number before it may change). The
    // newest may be half written: then the one before it.
    auto number = [](const std::string& p) { return std::atoi(p.c_str() + p.rfind('-') + 1); };
    std::sort(paths.begin(), paths.end(),
              [&](const auto& a, const auto& b) { return number(a) < number(b); });
    // Tries at most the last two paths: of 7 files index 6, then 5; of one file index 0 alone.
    for (std::size_t i = paths.size(); i > 0 && i + 2 > paths.size(); i--) {
        if (auto frame = loadFrame(paths[i - 1])) {
            if (n) *n = number(paths[i - 1]);
            return frame;
        }
    }
    return std::nullopt;
}

// Waits for a file that loads, not just one that exists, so a half-written frame is tried again. A
// failed load clears frame, so a time-out gives nullopt.
std::optional<Frame> Client::waitForFrame(int n, Duration timeout) const {
    std::optional<Frame> frame;
    waitUntil(
        [&] {
            std::string path = framePath(n);
            if (path.empty()) return false;
            frame = loadFrame(path);
            return frame.has_value();
        },
        timeout);
    return frame;
}

// ---------------------------------------------------------------- TestServer

TestServer::TestServer() {
    if (!listener_.ok()) throw std::runtime_error("no listener on 127.0.0.1");
}

std::unique_ptr<Client> TestServer::launch(const ClientOptions& opts) const {
    return std::make_unique<Client>(std::vector<std::string>{"127.0.0.1", std::to_string(port())}, opts);
}

// Moves the new connection into the base class, so the inherited send and recv act on it from then
// on. On a time-out the present connection stays as it was.
bool TestServer::accept(Duration timeout) {
    Connection c = listener_.accept(timeout);
    if (!c.open()) return false;
    Connection::operator=(std::move(c));
    return true;
}

bool TestServer::readGreeting(Duration timeout) {
    auto greeting = recv(vellitor::protocol::HANDSHAKE_LEN, timeout);
    return greeting && std::memcmp(greeting->data(), vellitor::protocol::GREETING,
                                   vellitor::protocol::HANDSHAKE_LEN) == 0;
}

// Stops at the first step that fails. Accept and greeting each get the full time-out, so the two
// waits can add up to twice its length.
bool TestServer::handshake(std::uint16_t width, std::uint16_t height, Duration timeout) {
    return accept(timeout) && readGreeting(timeout) && send(vellitor::protocol::serverHello(width, height));
}

// ---------------------------------------------------------------- Xvfb

Xvfb::Xvfb() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    kit::Spawn spawn;
    // It writes its display number to descriptor 3.
    spawn.argv = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"};
    spawn.searchPath = true;
    spawn.in = spawn.out = spawn.err = kit::kDevNull;
    spawn.keep = {{fds[1], 3}};
    pid_ = kit::spawn(spawn);
    // While the parent held a write end, an Xvfb that died early would not show as the end of the
    // pipe, and the loop would sit out its deadline.
    close(fds[1]);
    std::string number;
    auto deadline = Clock::now() + kWait;
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, remainingMs(deadline)) <= 0) break;
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
}

Xvfb::~Xvfb() {
    // With a pid of 0 or -1, kill would signal many processes rather than one.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!kit::waitExit(pid_, 5s)) kit::killAndReap(pid_);
}

Xvfb* XServerTest::xvfb_ = nullptr;

void XServerTest::TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
}

// The object is kept even when Xvfb did not start, so later tests of the suite get "" at once
// instead of waiting again.
const std::string& XServerTest::display() {
    if (xvfb_ == nullptr) xvfb_ = new Xvfb();
    return xvfb_->display();
}

// ---------------------------------------------------------------- commands

CommandResult runCommand(const std::vector<std::string>& argvIn,
                         const std::map<std::string, std::string>& envIn, Duration timeout) {
    CommandResult result;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return result;
    kit::Spawn spawn;
    spawn.argv = argvIn;
    spawn.env = kit::environment(envIn);
    spawn.searchPath = true;
    spawn.in = spawn.err = kit::kDevNull;
    spawn.out = fds[1];
    pid_t pid = kit::spawn(spawn);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return result;
    }
    auto deadline = Clock::now() + timeout;
    // The output is drained before the wait for the exit, since a child that has filled the pipe
    // blocks and would not end.
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, remainingMs(deadline)) <= 0) break;
        char buf[4096];
        ssize_t r = read(fds[0], buf, sizeof(buf));
        if (r <= 0) break;
        result.out.append(buf, static_cast<std::size_t>(r));
    }
    close(fds[0]);
    // Leaves at least 100 ms, so a program whose output ended just at the deadline can still exit
    // by itself.
    if (auto st = kit::waitExit(pid, std::max(Duration(100), Duration(remainingMs(deadline))))) {
        result.finished = WIFEXITED(*st);
        result.code = WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
    } else {
        kit::killAndReap(pid);
    }
    return result;
}

CommandResult xdotool(const std::string& display, const std::vector<std::string>& args, Duration timeout) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult r = runCommand(argv, {{"DISPLAY", display}}, timeout);
    while (!r.out.empty() && std::isspace(static_cast<unsigned char>(r.out.back()))) r.out.pop_back();
    return r;
}

ClientOptions onDisplay(const std::string& display) {
    ClientOptions opts;
    opts.videoDriver = "x11";
    opts.display = display;
    opts.env["SDL_RENDER_DRIVER"] = "software";
    return opts;
}

std::string findWindow(const std::string& display, pid_t pid, Duration timeout) {
    // --sync lets xdotool itself wait for a match, so a search without one ends at the time-out,
    // with finished false.
    CommandResult found =
        xdotool(display, {"search", "--sync", "--onlyvisible", "--pid", std::to_string(pid)}, timeout);
    if (!found.finished || found.code != 0) return "";
    return found.out.substr(0, found.out.find('\n'));
}

bool clientUnderAddressSanitizer() {
#ifdef VELLITOR_CLIENT_ASAN
    return true;
#else
    return false;
#endif
}

// The field is counted in kB: 5120 becomes 5242880 bytes. A negative value from statusField
// becomes 0.
std::uint64_t procStatusBytes(pid_t pid, const std::string& field) {
    const long long kb = kit::statusField(pid, field);
    return kb < 0 ? 0 : static_cast<std::uint64_t>(kb) * 1024;
}

}  // namespace vtest

namespace vtest {

ScopedLoops::ScopedLoops(int n) {
    // Copied, as getenv's pointer may go stale once setenv runs. before_ stays empty for an unset
    // variable, which differs from one set to "".
    if (const char* v = std::getenv("VELLITOR_THREADS")) before_ = v;
    if (n > 0)
        setenv("VELLITOR_THREADS", std::to_string(n).c_str(), 1);
    else
        unsetenv("VELLITOR_THREADS");
}

// Nested scopes must end in reverse order, or an outer one's value comes back too early.
ScopedLoops::~ScopedLoops() {
    if (before_)
        setenv("VELLITOR_THREADS", before_->c_str(), 1);
    else
        unsetenv("VELLITOR_THREADS");
}

}  // namespace vtest
