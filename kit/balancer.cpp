/*
 * Turns the shipped haproxy configuration into one for loopback, and fetches and reads what a
 * server answers over HTTP. The configuration is edited as plain text, a line at a time, so the
 * caller supplies the file's text and a front port and writes the result out itself. A response
 * body from httpGet is the text that metricValue searches. No state is kept between calls.
 */
#include "kit/balancer.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "kit/net.h"

namespace kit {

// Listening on port 0 makes the system choose a port. The socket is closed before returning, so
// nothing reserves the port for the caller, who should bind it soon.
std::uint16_t freeLoopbackPort() {
    std::uint16_t port = 0;
    const int fd = kit::listenLoopback(0, 1, &port);
    if (fd >= 0) close(fd);
    return port;
}

std::string balancerConfig(const std::string& shipped, std::uint16_t front,
                           const std::vector<BalancedServer>& servers, const BalancerTls* tls) {
    std::istringstream in(shipped);
    std::string out;
    bool inTls = false;  // in the commented-out TLS frontend, taking it in
    for (std::string line; std::getline(in, line);) {
        if (tls && line == "#frontend players_tls") inTls = true;
        if (inTls) {
            // The block ends at the first line that is not "#" and four spaces. That line is not
            // consumed here: it falls through to the ordinary rules below.
            if (line.rfind("#", 0) != 0 || (line != "#frontend players_tls" && line.rfind("#    ", 0) != 0)) {
                inTls = false;
            } else {
                // With the "#" gone, "#    bind ..." becomes "    bind ...", which is what the
                // next test matches.
                line.erase(0, 1);
                if (line.find("    bind ") == 0)
                    line = "    bind 127.0.0.1:" + std::to_string(tls->front) + " ssl crt " + tls->pem;
                out += line + "\n";
                continue;
            }
        }
        // These match from the start of the line, indentation included, so commented-out lines
        // pass through unchanged.
        if (line.find("    server ") == 0 || line.find("    log ") == 0) continue;
        if (line.find("    bind ") == 0) line = "    bind 127.0.0.1:" + std::to_string(front);
        out += line + "\n";
    }
    // The servers go at the end, which is the end of the backend's section.
    for (std::size_t i = 0; i < servers.size(); i++)
        out += "    server game" + std::to_string(i + 1) + " 127.0.0.1:" + std::to_string(servers[i].port) +
               " check port " + std::to_string(servers[i].health) + "\n";
    return out;
}

std::string readTextFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The read loop runs until the server closes, an error, or 5 s without a byte. Whatever arrived by
// then is still parsed.
std::pair<int, std::string> httpGet(std::uint16_t port, const std::string& path) {
    const int fd = kit::connectLoopback(port);
    std::string response;
    if (fd >= 0) {
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: test\r\n\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[4096];
        for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) > 0;)
            response.append(buf, static_cast<std::size_t>(n));
        close(fd);
    }
    if (response.rfind("HTTP/1.1 ", 0) != 0) return {0, ""};
    const auto body = response.find("\r\n\r\n");
    // "HTTP/1.1 " is 9 characters, so "HTTP/1.1 503 ..." yields 503. The body starts after the 4
    // bytes of the blank line.
    return {std::stoi(response.substr(9, 3)), body == std::string::npos ? "" : response.substr(body + 4)};
}

double metricValue(const std::string& text, const std::string& name) {
    std::istringstream in(text);
    // The space after the name keeps "foo" from matching "foo_total 3" or "foo{a="b"} 3".
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
    return -1;
}

}  // namespace kit
