// Shared pieces of the client-core tests: log-line matching and a fixture that
// holds one connected client.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace vtest {

inline Pixel px(vellitor::protocol::Color c) { return Pixel{c.r, c.g, c.b}; }

// Several packets as one piece, to arrive together.
inline Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The client's log as lines, with SDL's "INFO: " prefix cut off.
inline std::vector<std::string> logLines(const Client& c) {
    std::vector<std::string> out;
    std::istringstream in(c.log());
    const std::string prefix = "INFO: ";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    }
    return out;
}

// How many log lines are exactly text.
inline int countLines(const Client& c, const std::string& text) {
    int n = 0;
    for (const auto& l : logLines(c)) n += l == text;
    return n;
}

// How many log lines start with prefix (lines that end in a library's error text).
inline int countLinesStarting(const Client& c, const std::string& prefix) {
    int n = 0;
    for (const auto& l : logLines(c)) n += l.rfind(prefix, 0) == 0;
    return n;
}

// Expects the client to end by itself with status -1 (255) after logging a line
// that starts with prefix, and not by a signal.
inline void expectFailureExit(Client& c, const std::string& prefix) {
    auto st = c.waitExit();
    ASSERT_TRUE(st) << "client still running";
    EXPECT_TRUE(st->exited) << *st;
    EXPECT_EQ(st->code, 255) << *st;
    EXPECT_EQ(countLinesStarting(c, prefix), 1) << "log:\n" << c.log();
}

// One client that has finished its handshake, and the server end of its
// connection.
class ConnectedClient : public ::testing::Test {
protected:
    static constexpr std::uint16_t kWidth = 64, kHeight = 48;

    void start(std::uint16_t width = kWidth, std::uint16_t height = kHeight) {
        client = server.launch();
        ASSERT_TRUE(server.handshake(width, height));
        ASSERT_TRUE(client->waitForLog("Handshake successful!"));
    }

    void send(const Bytes& b) { ASSERT_TRUE(server.send(b)); }

    // Sends PKT_REFRESH, expects KEEP_ALIVE and returns the frame presented.
    std::optional<Frame> present() {
        if (!server.send(vellitor::protocol::refresh())) {
            ADD_FAILURE() << "refresh not sent";
            return std::nullopt;
        }
        return expectPresented();
    }

    // For a refresh already on its way: expects its KEEP_ALIVE and frame.
    std::optional<Frame> expectPresented() {
        auto reply = server.recv(1);
        if (!reply) {
            ADD_FAILURE() << "no KEEP_ALIVE after refresh " << frames + 1;
            return std::nullopt;
        }
        EXPECT_EQ((*reply)[0], KEEP_ALIVE);
        auto frame = client->waitForFrame(++frames);
        if (!frame) ADD_FAILURE() << "frame " << frames << " not saved";
        return frame;
    }

    // Resets the connection (RST) instead of closing it in order, so that the
    // client's next send fails at once.
    void abortConnection() {
        linger l{1, 0};
        setsockopt(server.connectionFd(), SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        server.closeConnection();
    }

    TestServer server;
    std::unique_ptr<Client> client;
    int frames = 0;  // frames presented so far
};

}  // namespace vtest
