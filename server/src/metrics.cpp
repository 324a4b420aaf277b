/*
 * Renders metric families as Prometheus text: exposition() walks the families in order and builds
 * one string, passing help texts, label values and numbers through the helpers above it.
 */
#include "metrics.h"

#include <cmath>
#include <cstdio>

namespace vellitor::status {
namespace {

std::string escapeLabel(const std::string& v) {
    std::string out;
    for (char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Unlike label values, help text stands outside quotes, so a double quote stays as it is.
std::string escapeHelp(const std::string& v) {
    std::string out;
    for (char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string number(double v) {
    // NaN and the infinities go first, because the cast to long long below has no defined result
    // for them.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // Counters are whole numbers; print them without an exponent.
    if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
    // Reached by fractions and by values from 1e15 up: 0.25 prints as "0.25", while 3.0 has
    // already left above as "3".
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.9g", v);
    return buf;
}

}  // namespace

std::string exposition(const std::vector<Family>& families) {
    std::string out;
    for (const Family& f : families) {
        out += "# HELP " + f.name + " " + escapeHelp(f.help) + "\n";
        out += "# TYPE " + f.name + " " + f.type + "\n";
        for (const Sample& s : f.samples) {
            out += f.name;
            if (!s.labels.empty()) {
                out += "{";
                for (std::size_t i = 0; i < s.labels.size(); i++) {
                    if (i > 0) out += ",";
                    out += s.labels[i].first + "=\"" + escapeLabel(s.labels[i].second) + "\"";
                }
                out += "}";
            }
            out += " " + number(s.value) + "\n";
        }
    }
    return out;
}

}  // namespace vellitor::status
