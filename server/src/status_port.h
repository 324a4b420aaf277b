// The health and metrics port: a listening socket and one thread of its own
// that answers each connection's one HTTP request and closes it. It shares
// nothing with the way in or the players but the answer function, so a slow
// or hostile health checker holds up nobody: connections are bounded in
// number, each has a short deadline, and a request larger than a few lines
// is refused. A request that has come is always answered: only connections
// that have not sent theirs are pushed out to make room.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace vellitor {

// How many connections the port holds and for how long. The system keeps a
// connection that has said nothing to itself for about a second (a crowd of
// silent connections waits there, not in the port). When one more comes to
// a full port, the oldest that has not sent its whole request makes room for
// it, but only once it has had `grace` to send the rest: a checker whose
// request comes in two pieces is not pushed out between them by a crowd
// that sends the start of a request and no more. While every connection is
// that young, new ones wait in the listen queue, where what they send waits
// for them too.
struct StatusPortLimits {
    std::size_t connections = 64;
    std::chrono::milliseconds grace{20};
    std::chrono::milliseconds deadline{2000};  // to send the request, from being taken
};

class StatusPort {
public:
    struct Reply {
        int status = 200;
        std::string contentType = "text/plain; charset=utf-8";
        std::string body;
    };
    // answer(method, path): called from the port's thread.
    using Answer = std::function<Reply(const std::string& method, const std::string& path)>;

    // Listens on host:port (0: the system picks). Throws Error(Listen).
    StatusPort(const std::string& host, std::uint16_t port, Answer answer, StatusPortLimits limits = {});
    ~StatusPort();  // stops the thread and closes every connection
    StatusPort(const StatusPort&) = delete;
    StatusPort& operator=(const StatusPort&) = delete;

    std::uint16_t port() const { return port_; }

private:
    void loop();

    int listener_ = -1, waker_ = -1;
    std::uint16_t port_ = 0;
    Answer answer_;
    StatusPortLimits limits_;
    std::thread thread_;
};

}  // namespace vellitor
