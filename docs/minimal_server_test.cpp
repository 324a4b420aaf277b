// The server guide's example, built and played against the real client: what
// it draws lands in the client's frames, its requests are answered in turn,
// and it ends cleanly both ways: when the player closes the window and when
// the player presses Escape.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "harness.h"

using namespace vtest;

namespace {

const Pixel kBackground{16, 24, 64}, kBox{255, 200, 0}, kWhite{255, 255, 255};
constexpr int kWidth = 320, kHeight = 240, kSize = 40;
const char* const kTitle = "Minimal Vellitor server";

// The example as a child process, its standard output collected through a pipe.
class Example {
public:
    explicit Example(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {MINIMAL_SERVER_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            execv(cargv[0], cargv.data());
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
    }

    ~Example() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }

    // Reads standard output until it holds needle or the time-out passes.
    bool waitForOutput(const std::string& needle, Duration timeout = kWait) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (output_.find(needle) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (out_ < 0 || left.count() <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[1024];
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

    std::optional<std::string> port() {
        const std::string prefix = "listening on port ";
        if (!waitForOutput("\n")) return std::nullopt;
        if (output_.rfind(prefix, 0) != 0) return std::nullopt;
        return output_.substr(prefix.size(), output_.find('\n') - prefix.size());
    }

    // The exit code, or -1 after a signal; nullopt while it still runs.
    std::optional<int> waitExit(Duration timeout = kWait) {
        waitUntil(
            [&] {
                int st = 0;
                if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                return true;
            },
            timeout);
        return status_;
    }

    const std::string& output() const { return output_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
    std::optional<int> status_;
};

TEST(MinimalServer, DrawsItsFrameAndEndsWhenThePlayerLeaves) {
    Example server({"0"});
    auto port = server.port();
    ASSERT_TRUE(port) << server.output();
    Client client({"127.0.0.1", *port});
    ASSERT_TRUE(server.waitForOutput(" joined\n")) << server.output();

    // Each frame follows a keyboard and a mouse request: the fifth comes only
    // when every reply before it was read in turn.
    auto frame = client.waitForFrame(5);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, kWidth);
    EXPECT_EQ(frame->height, kHeight);
    const int x = (kWidth - kSize) / 2, y = (kHeight - kSize) / 2;
    EXPECT_EQ(frame->count(kBox, x, y, x + kSize, y + kSize), kSize * kSize);
    EXPECT_EQ(frame->count(kBox), kSize * kSize);
    EXPECT_EQ(frame->count(kWhite, x - 2, y - 2, x + kSize + 2, y + kSize + 2), 4 * (kSize + 4) - 4)
        << "the outline";
    // The dot follows the mouse, which rests at 0,0 on the dummy video driver.
    EXPECT_EQ(frame->at(0, 0), kWhite);
    EXPECT_EQ(frame->at(2, 2), kWhite);
    EXPECT_EQ(frame->at(kWidth - 1, kHeight - 1), kBackground);
    EXPECT_EQ(frame->at(x - 4, y), kBackground);

    client.terminate();  // as the player closing the window
    auto st = client.waitExit();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0) << *st;
    EXPECT_EQ(server.waitExit(), 0);
    EXPECT_TRUE(server.waitForOutput("the player left after ")) << server.output();
}

TEST(MinimalServer, ReadsTheMouseAndEndsOnEscape) {
    Xvfb x11;
    ASSERT_TRUE(x11.ok()) << "Xvfb did not start";
    const std::string display = x11.display();
    Example server({"0"});
    auto port = server.port();
    ASSERT_TRUE(port) << server.output();
    Client client({"127.0.0.1", *port}, onDisplay(display));

    // The title arrives with the first request, after the client made its
    // final window.
    std::string window;
    ASSERT_TRUE(waitUntil([&] {
        window = findWindow(display, client.pid(), 2s);
        return !window.empty() && xdotool(display, {"getwindowname", window}, 2s).out == kTitle;
    })) << "no window titled "
        << kTitle;
    // No window manager: focus by hand, asking again until it holds.
    ASSERT_TRUE(waitUntil([&] {
        xdotool(display, {"windowfocus", window}, 2s);
        return xdotool(display, {"getwindowfocus"}, 2s).out == window;
    }));

    // Held until seen: the example looks 30 times a second.
    ASSERT_EQ(xdotool(display, {"mousemove", "--window", window, "100", "80", "mousedown", "1"}).code, 0);
    EXPECT_TRUE(server.waitForOutput("click at 100,80\n")) << server.output();
    xdotool(display, {"mouseup", "1"});

    ASSERT_EQ(xdotool(display, {"keydown", "Escape"}).code, 0);
    EXPECT_EQ(server.waitExit(), 0);
    xdotool(display, {"keyup", "Escape"});
    EXPECT_TRUE(server.waitForOutput("Escape pressed after ")) << server.output();
    // The example closed the connection: the client ends as on any lost server.
    // (Not its status: under LeakSanitizer, the X11 video driver's libraries
    // leak at exit and turn it into 1.)
    EXPECT_TRUE(client.waitExit());
    EXPECT_EQ(client.countLog("Failed to receive packet type"), 1);
}

}  // namespace
