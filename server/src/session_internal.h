// Inside the server library: the open sessions a server can shut down, and a
// session over a socket that is already connected (the server's accepted
// ones, and a socket pair in the fuzz target and tests).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "vellitor/decode.h"
#include "vellitor/encode.h"
#include "tls.h"
#include "vellitor/server.h"

namespace vellitor {

// The sockets of a server's live sessions, so that stop() can end every
// blocked call at once. A session leaves before it closes its socket, so the
// registry never shuts down a descriptor number that has been reused.
class Registry {
public:
    // False (and fd shut down) when the server has stopped already.
    bool add(int fd);
    void remove(int fd);
    // Shuts down every socket, now and on every later add().
    void stopAll();
    bool stopped() const { return stopped_.load(); }
    // The server's drain, as its sessions see it.
    void setDraining() { draining_ = true; }
    bool draining() const { return draining_.load(); }
    // Sessions live now.
    std::size_t live() const { return live_.load(std::memory_order_relaxed); }

    // What every session adds up, for the server's statistics.
    std::atomic<std::uint64_t> frames{0}, bytesSent{0}, bytesReceived{0};

private:
    std::mutex mutex_;
    std::unordered_set<int> fds_;
    std::atomic<bool> stopped_{false}, draining_{false};
    std::atomic<std::size_t> live_{0};
};

struct SessionSettings {
    std::uint16_t width = 640, height = 480;
    std::chrono::milliseconds handshakeTimeout{2000}, replyTimeout{5000}, sendTimeout{5000};
    // ServerOptions::firstReplyTimeout; 0 (none) for sessions made outside
    // a server.
    std::chrono::milliseconds firstReplyTimeout{0};
    int maxFramesAhead = 16;
    std::size_t maxBytesAhead = 1024 * 1024;
    int lateInputUpTo = 100;
};

struct SessionAccess {
    // Takes fd (connected, any stream socket) and runs the handshake on it:
    // greeting in, answer and window size out. Throws Error; fd is closed then.
    static Session handshake(int fd, std::string peer, const SessionSettings& settings,
                             std::shared_ptr<Registry> registry = nullptr);
    // Takes fd whose greeting has been read already (by the server's gate)
    // and sends the answer and window size. Throws Error; fd is closed then.
    // ssl: the connection's TLS (its handshake done), or null.
    static Session admit(int fd, tls::Ssl ssl, std::string peer, const SessionSettings& settings,
                         std::shared_ptr<Registry> registry = nullptr);

    // True when the session ended with Error(Timeout) because the client
    // had not answered within firstReplyTimeout. False for a moved-from one.
    static bool firstReplyExpired(const Session& session);

private:
    static std::unique_ptr<Session::Impl> open(int fd, std::string peer, const SessionSettings& settings,
                                               std::shared_ptr<Registry> registry);
};

}  // namespace vellitor
