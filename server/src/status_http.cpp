/*
 * Turns metric families into text and raw request bytes into a method and path, and builds the
 * reply as one string. The functions share no state and do no input or output: a caller passes
 * readRequest the bytes gathered so far from the start, and asks again with more while it gets
 * NeedMore. Labels, help text and values each go through a helper before they are joined into
 * lines.
 */
#include "status_http.h"

#include <cmath>
#include <cstdio>
#include <string_view>

namespace vellitor::status {
namespace {

// A single pass over the input, so the backslashes it adds are not escaped again. A bare quote
// would end the label value early, and a bare newline would split the sample line.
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

// Help text is not quoted in the output, so quotes pass through unchanged here.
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
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // Counters are whole numbers; print them without an exponent.
    if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
    // Nine significant digits at most: 1234567.891 comes out as 1234567.89, and 1e15 as 1e+15.
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.9g", v);
    return buf;
}

const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 503: return "Service Unavailable";
    default: return "Unknown";
    }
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

Request readRequest(const std::uint8_t* data, std::size_t n) {
    const std::string_view text(reinterpret_cast<const char*>(data), n);
    Request r;
    const std::size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        // The headers' end has not come; a request line alone that is already
        // wrong need not wait for it.
        r.status = n >= kMaxRequest ? Request::Bad : Request::NeedMore;
        return r;
    }
    // Counts the headers with their blank line but nothing after it: an end at 4092 just fits,
    // 4093 is refused.
    if (end + 4 > kMaxRequest) {
        r.status = Request::Bad;
        return r;
    }
    const std::string_view line = text.substr(0, text.find("\r\n"));
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Exactly two spaces, a method that is not empty, and a version that starts with HTTP/1. are
    // required. The npos tests come first because sp2 + 1 is used after them.
    if (sp1 == 0 || sp1 == std::string_view::npos || sp2 == std::string_view::npos ||
        line.find(' ', sp2 + 1) != std::string_view::npos || line.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0) {
        r.status = Request::Bad;
        return r;
    }
    // For "GET /metrics?x=1 HTTP/1.1" the spaces are at 3 and 16, so this takes 12 characters and
    // the path becomes /metrics.
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (target.empty() || target[0] != '/') {
        r.status = Request::Bad;
        return r;
    }
    r.status = Request::Complete;
    r.method = std::string(line.substr(0, sp1));
    r.path = std::string(target.substr(0, target.find('?')));
    return r;
}

std::string response(int status, const std::string& contentType, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace vellitor::status
