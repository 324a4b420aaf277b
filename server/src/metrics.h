// The server's counters as the metrics port serves them: the Prometheus
// text exposition format.
#pragma once

#include <string>
#include <utility>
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

}  // namespace vellitor::status
