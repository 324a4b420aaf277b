// HAProxy on loopback in front of game servers, for the deploy tests and the
// balancer benchmark alike: deploy/haproxy.cfg as shipped with only its
// addresses changed, a free port for its frontend, and the HTTP GET that
// reads a server's /healthz and /metrics.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kit {

// A game server behind the balancer: its game port and its health port.
struct BalancedServer {
    std::uint16_t port = 0, health = 0;
};

// A loopback port nobody listens on now, for haproxy's frontend (haproxy
// takes no port 0 that it would then tell).
std::uint16_t freeLoopbackPort();

// HAProxy ending TLS: the shipped TLS frontend (commented out as shipped)
// taken in, on 127.0.0.1:front with the certificate chain and key in pem.
struct BalancerTls {
    std::uint16_t front = 0;
    std::string pem;
};

// The shipped configuration (the text of deploy/haproxy.cfg) with its
// frontend on 127.0.0.1:front, its server lines replaced by one for each of
// `servers` (game1, game2, ...: the game port, checked on the health port),
// and its log lines left out; everything else as shipped. With tls, its TLS
// frontend too, uncommented as an operator would.
std::string balancerConfig(const std::string& shipped, std::uint16_t front,
                           const std::vector<BalancedServer>& servers, const BalancerTls* tls = nullptr);

// The whole text of a file; empty when it cannot be read.
std::string readTextFile(const std::string& path);

// One HTTP GET on 127.0.0.1:port (5 s time-out): the status code and the
// body; 0 when nothing answered.
std::pair<int, std::string> httpGet(std::uint16_t port, const std::string& path);

// The value of an unlabelled sample in a /metrics text; -1 when absent.
double metricValue(const std::string& text, const std::string& name);

}  // namespace kit
