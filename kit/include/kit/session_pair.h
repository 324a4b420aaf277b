// A server library session over a socket pair, for the library's tests and
// its fuzz target: the session on one end, the caller's client on the other.
// Built with the server library only (target vellitor_kit_session_pair).
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "session_internal.h"
#include "vellitor/protocol.h"

namespace kit {

// The client's end of the pair and the thread that plays the client on it,
// if one was started. Declare it before the Session, or end the Session
// first: a client that reads to the end of the stream returns only once the
// Session's end is closed.
struct PairClient {
    PairClient() = default;
    PairClient(const PairClient&) = delete;
    PairClient& operator=(const PairClient&) = delete;
    ~PairClient() { finish(); }

    // Waits for the client thread, if any.
    void join();
    // join(), then closes the client's end; the pair can be made again.
    void finish();

    int fd = -1;
    std::thread thread;
};

// Makes a socket pair and writes `greeting` on the client's end (the
// protocol's greeting by default; "" for none), then starts play(fd) on a
// thread when play is given, and runs the handshake with settings on the
// other end. Any pair `client` held is finished first. Throws
// std::system_error when the pair cannot be made or the greeting not written,
// and the handshake's vellitor::Error (the client end and thread stay in
// `client`, to be finished as usual).
vellitor::Session pairSession(PairClient& client, const vellitor::SessionSettings& settings,
                              std::function<void(int fd)> play = {}, const std::string& greeting = vellitor::protocol::GREETING,
                              std::string peer = "pair");

}  // namespace kit
