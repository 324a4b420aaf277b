// The health and metrics port: a listening socket on the reactor's last loop
// that answers each connection's one HTTP request and closes it (no
// keep-alive). It shares nothing with the way in or the players but the
// answer function and the loop, where it only ever does a little at a time,
// so a slow or hostile health checker holds up nobody: connections are
// bounded in number, each has a short deadline, and a request larger than a
// few lines is refused. A request that has come is always answered: only
// connections that have not sent theirs are pushed out to make room.
// Boost.Beast reads the requests and writes the replies.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

namespace vellitor {

namespace reactor {
class Reactor;
}

// How many connections the port holds and for how long. The system keeps a
// connection that has said nothing to itself for about a second (a crowd of
// silent connections waits there, not in the port). When one more comes to
// a full port, the oldest that has not sent its whole request makes room for
// it, but only once it has had `grace` to send the rest: a checker whose
// request comes in two pieces is not pushed out between them by a crowd
// that sends the start of a request and no more. While every connection is
// that young, new ones wait in the listen queue, where what they send waits
// for them too. A connection being answered counts until its reply is
// written (or its deadline passes) but is never pushed out.
struct StatusPortLimits {
    std::size_t connections = 64;
    std::chrono::milliseconds grace{20};
    std::chrono::milliseconds deadline{2000};  // to send the request and take the reply, from being taken
};

class StatusPort {
public:
    struct Reply {
        int status = 200;
        std::string contentType = "text/plain; charset=utf-8";
        std::string body;
    };
    // answer(method, path): called on the port's loop, with the path
    // without its query string; it must not block. HEAD gets the headers of
    // what GET would get. What it throws is answered 500.
    using Answer = std::function<Reply(const std::string& method, const std::string& path)>;

    // Requests larger than this are refused (400): a health check sends a
    // few lines.
    static constexpr std::size_t kMaxRequest = 4096;

    // Listens on host:port (0: the system picks), holding the reactor while
    // it lives. Throws Error(Listen).
    StatusPort(const std::string& host, std::uint16_t port, Answer answer, StatusPortLimits limits = {});
    // Stops taking connections and closes every one on the loop, and returns
    // once no handler of the port can run any more, so answer is never
    // called after. Called on the port's own loop it cannot wait for the
    // loop: it closes everything there and then, and the handlers still to
    // run find the port stopped and do nothing.
    ~StatusPort();
    StatusPort(const StatusPort&) = delete;
    StatusPort& operator=(const StatusPort&) = delete;

    std::uint16_t port() const { return port_; }

    struct State;  // the port on its loop

private:
    std::shared_ptr<reactor::Reactor> reactor_;
    std::shared_ptr<State> state_;
    std::future<void> gone_;  // ready once the last handler has let the state go
    std::uint16_t port_ = 0;
};

}  // namespace vellitor
