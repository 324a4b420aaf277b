// The health and metrics port: a listening socket and one thread of its own
// that answers each connection's one HTTP request and closes it. It shares
// nothing with the way in or the players but the answer function, so a slow
// or hostile health checker holds up nobody: connections are bounded in
// number, each has a short deadline, and a request larger than a few lines
// is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace vellitor {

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
    StatusPort(const std::string& host, std::uint16_t port, Answer answer);
    ~StatusPort();  // stops the thread and closes every connection
    StatusPort(const StatusPort&) = delete;
    StatusPort& operator=(const StatusPort&) = delete;

    std::uint16_t port() const { return port_; }

private:
    void loop();

    int listener_ = -1, waker_ = -1;
    std::uint16_t port_ = 0;
    Answer answer_;
    std::thread thread_;
};

}  // namespace vellitor
