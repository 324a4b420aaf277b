// The health and metrics port's two small pieces that need no socket: the
// Prometheus text exposition of the server's counters, and reading one HTTP
// request line. The port answers GET /healthz and GET /metrics and nothing
// else, one request per connection, so it needs no more of HTTP than this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vellitor::status {

// One metric family in the Prometheus text format: `# HELP`, `# TYPE`, then
// a sample per label set. Names follow Prometheus's rules (snake_case,
// `_total` on counters, base units); label values are escaped on output.
struct Sample {
    std::vector<std::pair<std::string, std::string>> labels;
    double value = 0;
};
struct Family {
    std::string name;
    std::string type;  // "counter" or "gauge"
    std::string help;
    std::vector<Sample> samples;
};
std::string exposition(const std::vector<Family>& families);

// The request at the front of what a health checker sent.
struct Request {
    enum Status { Complete, NeedMore, Bad };
    Status status = NeedMore;
    std::string method, path;  // path without its query string
};
// Requests larger than this are refused: a health check sends a few lines.
constexpr std::size_t kMaxRequest = 4096;
Request readRequest(const std::uint8_t* data, std::size_t n);

// A whole HTTP/1.1 response that closes the connection.
std::string response(int status, const std::string& contentType, const std::string& body);

}  // namespace vellitor::status
