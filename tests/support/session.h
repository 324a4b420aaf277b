// A client past its handshake, as most tests want one: the server end of its
// connection, the refresh that presents a frame, the report requests, and the
// checks on its log and its exit. Session is the object, for tests that start
// several clients; ClientTest is the same as a GoogleTest fixture, with a
// private X server for the suite when a test asks for one.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "vellitor/encode.h"

namespace vtest {

using vellitor::protocol::concat;

inline Pixel px(vellitor::protocol::Color c) { return Pixel{c.r, c.g, c.b}; }

// ---------------------------------------------------------------- the log

// The client's log as lines, with SDL's "INFO: " prefix cut off; other output
// is left out.
std::vector<std::string> logLines(const Client& c);
// How many log lines are exactly text.
int countLines(const Client& c, const std::string& text);
// How many log lines start with prefix (lines that end in a library's error text).
int countLinesStarting(const Client& c, const std::string& prefix);
// Everything written since the log was `from` bytes long, line by line and
// as it stands (prefixes and other output included).
std::vector<std::string> linesSince(const Client& c, std::size_t from);
// Lines for a failure message, each on its own indented line.
std::string joined(const std::vector<std::string>& lines);

// ---------------------------------------------------------------- the exit

// Expects the client to end by itself with status -1 (255) after logging a line
// that starts with prefix, and not by a signal.
void expectFailureExit(Client& c, const std::string& prefix);
// Expects the client to end with status 0, not by a signal. Under the
// sanitizer build the client checks for leaks on the way out, and a leak
// turns the status non-zero.
void expectCleanExit(Client& c);

// ---------------------------------------------------------------- the session

// One client and the server end of its connection. Set the options and the
// window size, then start().
class Session {
public:
    static constexpr std::uint16_t kWidth = 64, kHeight = 48;

    explicit Session(ClientOptions options = {}, std::uint16_t width = kWidth, std::uint16_t height = kHeight)
        : options(std::move(options)), width(width), height(height) {}

    // Starts the client without answering it.
    void launch() { client = server.launch(options); }
    // Starts the client and completes the handshake, up to its "Handshake
    // successful!". On an X server (options.display) it also answers the first
    // refresh and finds the client's window.
    ::testing::AssertionResult start();

    // Sends bytes to the client; a failure is fatal to the calling function.
    void send(const Bytes& b);

    // For a refresh already on its way: true when its KEEP_ALIVE arrives. A
    // KEEP_ALIVE also proves that everything sent before the refresh was
    // consumed exactly: a client out of step would read the refresh as payload.
    bool expectKeepAlive(Duration timeout = kWait);
    // Sends PKT_REFRESH and expects its KEEP_ALIVE.
    bool refreshAnswered();
    // For a refresh already on its way: its KEEP_ALIVE and the frame it
    // presented (dummy video driver).
    std::optional<Frame> expectPresented(Duration timeout = kWait);
    // Sends PKT_REFRESH: its KEEP_ALIVE and the frame presented.
    std::optional<Frame> present();

    // Sends PKT_GET_KEYBOARD or PKT_GET_MOUSE and reads the reply as it came.
    std::optional<Bytes> keyboardReport();
    std::optional<Bytes> mouseReport();

    ClientOptions options;
    std::uint16_t width, height;
    TestServer server;
    std::unique_ptr<Client> client;
    int frames = 0;      // frames presented so far
    std::string window;  // on an X server: the client's window id

private:
    bool sendRefresh();
};

// A test with one Session, and the suite's private X server (XServerTest).
class ClientTest : public XServerTest, public Session {
protected:
    // start() on the suite's X server, drawing with the software renderer
    // unless options.env names another.
    ::testing::AssertionResult startOnDisplay();
};

}  // namespace vtest
