/*
 * Plays the server end of a client's connection and checks what the client logs, presents and
 * returns at its exit. start() launches the client and completes the handshake; with a display set
 * it also has one refresh answered before it looks for the window. A refresh is confirmed by one
 * KEEP_ALIVE byte, and replies come from a single stream, so a reply left unread would be taken
 * for the next one. The frame methods count in frames, which must stay in step with the numbers of
 * the frames the client saves.
 */
#include "session.h"

#include <sstream>

using namespace vellitor::protocol;  // PKT_*, KEEP_ALIVE, the record lengths, ...

namespace vtest {

namespace proto = vellitor::protocol;

std::vector<std::string> logLines(const Client& c) {
    std::vector<std::string> out;
    std::istringstream in(c.log());
    const std::string prefix = "INFO: ";
    for (std::string line; std::getline(in, line);) {
        // rfind() with position 0 tests the start of the line only, so a prefix found further in
        // does not count.
        if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    }
    return out;
}

int countLines(const Client& c, const std::string& text) {
    int n = 0;
    for (const auto& l : logLines(c)) n += l == text;
    return n;
}

int countLinesStarting(const Client& c, const std::string& prefix) {
    int n = 0;
    for (const auto& l : logLines(c)) n += l.rfind(prefix, 0) == 0;
    return n;
}

std::vector<std::string> linesSince(const Client& c, std::size_t from) {
    std::string text = c.log();
    std::vector<std::string> out;
    // substr() throws when from lies past the end, so a log shorter than that gives no lines
    // instead.
    std::istringstream in(text.size() > from ? text.substr(from) : std::string());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += "\n  " + l;
    return s;
}

void expectFailureExit(Client& c, const std::string& prefix) {
    auto st = c.waitExit();
    // A fatal assertion leaves this helper alone; the calling test goes on unless it checks for
    // the failure.
    ASSERT_TRUE(st) << "client still running";
    EXPECT_TRUE(st->exited) << *st;
    EXPECT_EQ(st->code, 255) << *st;
    EXPECT_EQ(countLinesStarting(c, prefix), 1) << "log:\n" << c.log();
}

void expectCleanExit(Client& c) {
    auto st = c.waitExit();
    ASSERT_TRUE(st) << "client still running";
    EXPECT_TRUE(st->exited) << *st;
    EXPECT_EQ(st->code, 0) << *st;
}

// ---------------------------------------------------------------- Session

::testing::AssertionResult Session::start() {
    launch();
    if (!server.handshake(width, height)) return ::testing::AssertionFailure() << "no handshake";
    if (!client->waitForLog("Handshake successful!"))
        return ::testing::AssertionFailure() << "no \"Handshake successful!\" in the log";
    // Without a display no refresh has been sent yet, so the test's first present() is frame 1.
    if (options.display.empty()) return ::testing::AssertionSuccess();
    if (!refreshAnswered()) return ::testing::AssertionFailure() << "first refresh not answered";
    window = findWindow(options.display, client->pid());
    if (window.empty()) return ::testing::AssertionFailure() << "no window of the client";
    return ::testing::AssertionSuccess();
}

void Session::send(const Bytes& b) { ASSERT_TRUE(server.send(b)) << "send failed"; }

bool Session::expectKeepAlive(Duration timeout) {
    auto reply = server.recv(1, timeout);
    if (!reply) {
        ADD_FAILURE() << "no KEEP_ALIVE after refresh " << frames + 1;
        return false;
    }
    EXPECT_EQ((*reply)[0], KEEP_ALIVE);
    return (*reply)[0] == KEEP_ALIVE;
}

// Leaves frames unchanged: a present() after it still waits for number frames + 1.
bool Session::refreshAnswered() { return sendRefresh() && expectKeepAlive(); }

std::optional<Frame> Session::expectPresented(Duration timeout) {
    if (!expectKeepAlive(timeout)) return std::nullopt;
    // Counts up before the wait, so numbering starts at 1, and the count stays raised even when
    // the frame is not saved.
    auto frame = client->waitForFrame(++frames);
    if (!frame) ADD_FAILURE() << "frame " << frames << " not saved";
    return frame;
}

std::optional<Frame> Session::present() {
    if (!sendRefresh()) return std::nullopt;
    return expectPresented();
}

bool Session::sendRefresh() {
    if (server.send(proto::refresh())) return true;
    ADD_FAILURE() << "refresh not sent";
    return false;
}

std::optional<Bytes> Session::keyboardReport() {
    if (!server.send(proto::getKeyboard())) return std::nullopt;
    auto head = server.recv(2);
    // Another type byte is handed back as it came, for the test to show. Otherwise the second byte
    // says how many codes follow: a head with 2 there leads to two more bytes and a result of
    // four.
    if (!head || (*head)[0] != KEYBOARD_REPORT) return head;
    auto codes = server.recv((*head)[1]);
    if (!codes) return std::nullopt;
    return concat({*head, *codes});
}

std::optional<Bytes> Session::mouseReport() {
    if (!server.send(proto::getMouse())) return std::nullopt;
    return server.recv(MOUSE_REPORT_LEN);
}

// ---------------------------------------------------------------- ClientTest

::testing::AssertionResult ClientTest::startOnDisplay() {
    if (display().empty()) return ::testing::AssertionFailure() << "Xvfb did not start";
    ClientOptions x = onDisplay(display());
    options.videoDriver = x.videoDriver;
    // A display set here is what makes start() go on to the refresh and the window search.
    options.display = x.display;
    options.env.insert(x.env.begin(), x.env.end());  // unless options.env names another renderer
    return start();
}

}  // namespace vtest
