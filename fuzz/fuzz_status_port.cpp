// Fuzz target: the status port on any bytes a stranger sends it. One port
// (on the reactor's last loop, as the server has it) serves every input; each
// input goes to it over a new loopback connection, whose sending side is
// then closed, and all that comes back is read until the port closes it.
//
// Checked beyond the sanitizers:
// - The port answers or closes, in a few seconds at most (its deadline is
//   two): never a hang.
// - What comes back is nothing or one whole HTTP/1.1 response: a status
//   line, headers with a Content-Length and Connection: close, and a body of
//   that length (none for HEAD).
// - When the answer function is asked, the request's headers ended (the
//   first blank line) within kMaxRequest bytes; the method is the bytes
//   before the first space; the path starts with '/' and holds no space and
//   no '?' (the query is cut off); and the reply is the one it gave: a
//   request that has come is always answered.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kit/net.h"
#include "status_port.h"

using vellitor::StatusPort;

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz_status_port: %s\n", what);
    std::abort();
}

// What the answer function was asked last, if anything since the last take().
class Asked {
public:
    void set(const std::string& method, const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        asked_.emplace(method, path);
    }
    std::optional<std::pair<std::string, std::string>> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        auto a = std::move(asked_);
        asked_.reset();
        return a;
    }

private:
    std::mutex mutex_;
    std::optional<std::pair<std::string, std::string>> asked_;
};

Asked asked;

// As the server answers: 405 but for GET and HEAD, 200 for /healthz, else
// 404.
StatusPort::Reply answer(const std::string& method, const std::string& path) {
    asked.set(method, path);
    if (method != "GET" && method != "HEAD") return {405, "text/plain; charset=utf-8", "GET only\n"};
    if (path == "/healthz") return {200, "text/plain; charset=utf-8", "ok\n"};
    return {404, "text/plain; charset=utf-8", "not found\n"};
}

StatusPort& port() {
    static StatusPort port("127.0.0.1", 0, answer);
    return port;
}

// All that comes on fd until the port closes it (or resets it).
std::string readAll(int fd) {
    std::string got;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) fault("no answer and no close within 5 s");
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return got;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

// The value of header `name` as the port writes it, if there is one.
std::optional<std::string> header(std::string_view headers, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const std::size_t at = headers.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t from = at + key.size();
    return std::string(headers.substr(from, headers.find("\r\n", from) - from));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The port reads at most kMaxRequest bytes; a few times that fits in the
    // socket's buffers, so sending it all never waits on the port.
    size = std::min(size, 3 * StatusPort::kMaxRequest);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const int fd = kit::connectLoopback(port().port());
    if (fd < 0) fault("cannot connect to the port");
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the port has refused the request and closed
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    const std::string reply = readAll(fd);
    ::close(fd);
    const auto request = asked.take();

    std::optional<int> status;
    std::size_t length = 0;
    if (!reply.empty()) {
        if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 13)
            fault("a reply without an HTTP/1.1 status line");
        status = std::atoi(reply.substr(9, 3).c_str());
        const std::size_t end = reply.find("\r\n\r\n");
        if (end == std::string::npos) fault("a reply whose headers do not end");
        const std::string_view headers(reply.data(), end + 2);
        if (header(headers, "Connection") != "close") fault("a reply without Connection: close");
        const auto contentLength = header(headers, "Content-Length");
        if (!contentLength) fault("a reply without Content-Length");
        length = std::strtoul(contentLength->c_str(), nullptr, 10);
        const std::size_t body = reply.size() - end - 4;
        const bool head = request && request->first == "HEAD";
        if (body != (head ? 0 : length)) fault("a body whose length is not Content-Length");
    }

    if (!request) return 0;
    const auto& [method, path] = *request;
    const std::size_t blank = text.find("\r\n\r\n");
    if (blank == std::string_view::npos || blank + 4 > StatusPort::kMaxRequest)
        fault("a request answered before its headers ended, or longer than kMaxRequest");
    if (method.empty() || text.compare(0, method.size() + 1, method + " ") != 0)
        fault("a method that is not the request line's first word");
    if (path.empty() || path[0] != '/' || path.find_first_of(" ?") != std::string::npos)
        fault("a path that does not start with '/' or holds a space or '?'");
    if (reply.empty()) fault("a request that came and was not answered");
    const StatusPort::Reply expected = answer(method, path);
    asked.take();
    if (*status != expected.status || length != expected.body.size())
        fault("a reply other than the answer's");
    return 0;
}
