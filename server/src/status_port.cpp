#include "status_port.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <exception>
#include <list>
#include <string_view>
#include <utility>

#include "reactor.h"
#include "vellitor/server.h"

namespace vellitor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// One connection, from being taken until it is answered and closed.
struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)), deadline(socket.get_executor()) {
        parser.header_limit(static_cast<std::uint32_t>(StatusPort::kMaxRequest));
    }

    tcp::socket socket;
    asio::steady_timer deadline;
    Clock::time_point accepted;
    beast::flat_buffer in;
    std::size_t received = 0;  // bytes read, never more than kMaxRequest
    http::request_parser<http::empty_body> parser;
    bool answering = false;  // its request has come: it is never pushed out
    http::response<http::string_body> reply;
};
using Conn = std::shared_ptr<Connection>;

StatusPort::Reply badRequest() { return {400, "text/plain; charset=utf-8", "bad request\n"}; }

}  // namespace

// Lives on the port's loop: everything below runs there, but for the
// constructor, which runs before the loop first sees it. Each handler holds
// the state, so it lives until the last of them has run.
struct StatusPort::State : std::enable_shared_from_this<State> {
    State(asio::io_context& loop, Answer answer, StatusPortLimits limits)
        : loop(loop), listener(loop), resume(loop), answer(std::move(answer)), limits(limits) {
        this->limits.connections = std::max<std::size_t>(this->limits.connections, 1);
    }
    ~State() { gone.set_value(); }

    asio::io_context& loop;
    tcp::acceptor listener;
    tcp protocol = tcp::v4();
    // Set when taking must wait: for the oldest connection's grace to end,
    // or after a failed accept.
    asio::steady_timer resume;
    Clock::time_point pausedUntil{};
    Answer answer;
    StatusPortLimits limits;
    std::list<Conn> open;   // oldest first
    bool watching = false;  // a wait on the listener is pending
    bool stopped = false;
    std::promise<void> gone;

    // The oldest connection that has not sent its whole request, or null.
    Conn oldestReading() const {
        for (const Conn& c : open)
            if (!c->answering) return c;
        return nullptr;
    }

    // Whether one more connection can be taken: there is room, or the oldest
    // that is still reading has had its grace and can make room.
    bool canTake(Clock::time_point now) const {
        if (now < pausedUntil) return false;
        if (open.size() < limits.connections) return true;
        const Conn oldest = oldestReading();
        return oldest && oldest->accepted + limits.grace <= now;
    }

    // Waits for the listener when a connection can be taken, else for the
    // moment one can (a connection closing calls this again too).
    void watch() {
        if (stopped || watching) return;
        const auto now = Clock::now();
        if (!canTake(now)) {
            Clock::time_point at = pausedUntil;
            if (now >= pausedUntil) {
                const Conn oldest = oldestReading();
                if (!oldest) return;  // every one is being answered: the first to finish calls again
                at = oldest->accepted + limits.grace;
            }
            resume.expires_at(at);
            resume.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
                if (!ec && !self->stopped) self->watch();
            });
            return;
        }
        watching = true;
        listener.async_wait(tcp::acceptor::wait_read,
                            [self = shared_from_this()](const boost::system::error_code& ec) {
                                self->watching = false;
                                if (ec || self->stopped) return;
                                self->take();
                                self->watch();
                            });
    }

    // Whether a connection waits in the listen queue, without taking it.
    bool waiting() {
        pollfd p{listener.native_handle(), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
    }

    // Takes what the listen queue holds, as far as there is room.
    void take() {
        for (int round = 0; round < 64; round++) {
            const auto now = Clock::now();
            if (!canTake(now)) return;  // the rest wait in the listen queue
            // The oldest still reading make room, once past their grace; a
            // request that has come since is answered rather than closed.
            // Only for a connection that is there to take: a round that finds
            // the listen queue empty closes nobody.
            if (open.size() >= limits.connections && !waiting()) return;
            while (open.size() >= limits.connections) {
                const Conn oldest = oldestReading();
                if (!oldest || oldest->accepted + limits.grace > now) break;
                if (!serve(oldest)) close(oldest);
            }
            if (open.size() >= limits.connections) return;  // room comes when a reply is written
            const int fd =
                ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                const int err = errno;
                if (err == EINTR || err == ECONNABORTED) continue;
                // Nothing more waiting, or a failure (out of descriptors):
                // then a short pause rather than a busy loop.
                if (err != EAGAIN && err != EWOULDBLOCK) pausedUntil = now + std::chrono::milliseconds(10);
                return;
            }
            boost::system::error_code ec;
            tcp::socket socket(loop);
            socket.assign(protocol, fd, ec);
            if (!ec) socket.non_blocking(true, ec);
            if (ec) {
                if (!socket.is_open()) ::close(fd);
                continue;
            }
            auto c = std::make_shared<Connection>(std::move(socket));
            c->accepted = Clock::now();
            open.push_back(c);
            c->deadline.expires_at(c->accepted + limits.deadline);
            c->deadline.async_wait([self = shared_from_this(), c](const boost::system::error_code& ec) {
                if (!ec && !self->stopped) self->close(c);
            });
            // A checker has often sent its request by now.
            if (!serve(c)) await(c);
        }
    }

    void await(const Conn& c) {
        c->socket.async_wait(tcp::socket::wait_read,
                             [self = shared_from_this(), c](const boost::system::error_code& ec) {
                                 if (ec || self->stopped || !c->socket.is_open() || c->answering) return;
                                 if (!self->serve(c)) self->await(c);
                             });
    }

    // Reads all that c has sent so far; once that is a whole request (its
    // headers: a body is not waited for), answers it. True when c is done
    // with: being answered, or closed (refused, or ended by the other side).
    bool serve(const Conn& c) {
        for (;;) {
            boost::system::error_code ec;
            const std::size_t n = c->socket.read_some(c->in.prepare(kMaxRequest - c->received), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
            if (ec == asio::error::interrupted) continue;
            if (ec || n == 0) {
                close(c);
                return true;
            }
            c->in.commit(n);
            c->received += n;
            c->in.consume(c->parser.put(c->in.data(), ec));
            if (c->parser.is_header_done()) {
                respond(c, request(c->parser.get()));
                return true;
            }
            if (ec == http::error::need_more && c->received < kMaxRequest) continue;
            respond(c, {badRequest(), false});
            return true;
        }
    }

    // The reply to a request whose headers have come, and whether it is
    // HEAD's.
    std::pair<Reply, bool> request(const http::request<http::empty_body>& r) {
        const std::string_view target(r.target().data(), r.target().size());
        if ((r.version() != 10 && r.version() != 11) || target.empty() || target[0] != '/')
            return {badRequest(), false};
        const std::string method(r.method_string().data(), r.method_string().size());
        const std::string path(target.substr(0, target.find('?')));
        try {
            return {answer(method, path), method == "HEAD"};
        } catch (const std::exception&) {
            return {{500, "text/plain; charset=utf-8", "internal error\n"}, false};
        }
    }

    void respond(const Conn& c, std::pair<Reply, bool> r) {
        auto& [reply, head] = r;
        c->answering = true;
        c->reply.version(11);
        c->reply.result(static_cast<unsigned>(reply.status));
        c->reply.set(http::field::content_type, reply.contentType);
        // HEAD: the length of the body a GET would get, without the body.
        c->reply.content_length(reply.body.size());
        c->reply.set(http::field::cache_control, "no-store");
        c->reply.keep_alive(false);
        if (!head) c->reply.body() = std::move(reply.body);
        http::async_write(c->socket, c->reply,
                          [self = shared_from_this(), c](const boost::system::error_code&, std::size_t) {
                              if (self->stopped) return;
                              // What the peer sent beyond the headers (a body,
                              // or the rest of a request too large) is dropped
                              // first, as far as it has come: a socket closed
                              // with bytes unread resets the connection, and
                              // the reply may be lost on its way.
                              boost::system::error_code ignored;
                              char sink[4096];
                              for (int i = 0; i < 16 && !ignored; i++)
                                  c->socket.read_some(asio::buffer(sink), ignored);
                              c->socket.shutdown(tcp::socket::shutdown_send, ignored);
                              self->close(c);
                          });
    }

    void close(const Conn& c) {
        if (!c->socket.is_open()) return;
        boost::system::error_code ignored;
        c->socket.close(ignored);
        c->deadline.cancel();
        open.remove(c);
        watch();  // there is room now
    }

    void stop() {
        stopped = true;
        boost::system::error_code ignored;
        listener.close(ignored);
        resume.cancel();
        for (const Conn& c : open) {
            c->socket.close(ignored);
            c->deadline.cancel();
        }
        open.clear();
    }
};

StatusPort::StatusPort(const std::string& host, std::uint16_t port, Answer answer, StatusPortLimits limits)
    : reactor_(reactor::acquire()) {
    asio::io_context& loop = reactor_->context(reactor_->size() - 1);
    state_ = std::make_shared<State>(loop, std::move(answer), limits);
    gone_ = state_->gone.get_future();

    const std::string service = std::to_string(port);
    asio::io_context local;
    tcp::resolver resolver(local);
    boost::system::error_code ec;
    const auto found =
        resolver.resolve(host, service, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) throw Error(ErrorCode::Listen, "cannot resolve " + host + ": " + ec.message());
    tcp::acceptor& listener = state_->listener;
    for (const auto& entry : found) {
        const tcp::endpoint at = entry.endpoint();
        listener.close(ec);
        listener.open(at.protocol(), ec);
        if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) listener.bind(at, ec);
        if (!ec) listener.listen(SOMAXCONN, ec);
        if (!ec) {
            state_->protocol = at.protocol();
            break;
        }
    }
    if (ec || !listener.is_open()) {
        const std::string why = ec ? ec.message() : "no address";
        listener.close(ec);
        throw Error(ErrorCode::Listen, "cannot listen on " + host + ":" + service + ": " + why);
    }
    port_ = listener.local_endpoint(ec).port();
    // The system hands over a connection once its first bytes have come, or
    // a silent one after about this long: a crowd that connects and says
    // nothing waits among the system's half-open connections, not in the
    // port's few. Where the option is missing, the grace alone keeps a
    // checker from being pushed out.
    int deferSeconds = 1;
    ::setsockopt(listener.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds,
                 sizeof(deferSeconds));
    asio::post(loop, [state = state_] { state->watch(); });
}

StatusPort::~StatusPort() {
    asio::io_context& loop = state_->loop;
    if (loop.get_executor().running_in_this_thread()) {
        state_->stop();
        state_.reset();
        return;
    }
    asio::post(loop, [state = state_] { state->stop(); });
    state_.reset();
    gone_.wait();
}

}  // namespace vellitor
