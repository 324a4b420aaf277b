// The health port's pieces without a socket: the metrics text as Prometheus
// reads it, and the request lines a health checker may send.
#include "status_http.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace st = vellitor::status;

// Every line of the exposition is a HELP or TYPE comment or a sample, as the
// text format's grammar has them; label values may hold escaped quotes,
// backslashes and newlines and nothing raw of those.
void expectExpositionGrammar(const std::string& text) {
    // regex_match has to cover a whole line, so trailing text fails. A newline left raw in a help
    // text would put its remainder on a line of its own, which none of the three patterns accepts.
    static const std::regex help(R"(# HELP [a-zA-Z_:][a-zA-Z0-9_:]* .*)");
    static const std::regex type(
        R"(# TYPE [a-zA-Z_:][a-zA-Z0-9_:]* (counter|gauge|histogram|summary|untyped))");
    // A label value is a run of either one character other than quote, backslash and newline, or a
    // backslash followed by a backslash, quote or n. The value may be a decimal with an exponent,
    // NaN or a signed Inf; a timestamp after it is not accepted.
    static const std::regex sample(
        R"([a-zA-Z_:][a-zA-Z0-9_:]*(\{[a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*"(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*")*\})? (-?[0-9]+(\.[0-9]+)?(e[-+]?[0-9]+)?|NaN|[+-]Inf))");
    // Stops this helper before back() is called on an empty string, which is undefined; the
    // calling test still goes on.
    ASSERT_FALSE(text.empty());
    // getline returns the last line with or without its newline, so the loop below would not
    // notice a missing one.
    EXPECT_EQ(text.back(), '\n');
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(std::regex_match(line, help) || std::regex_match(line, type) ||
                    std::regex_match(line, sample))
            << "not a line of the text format: " << line;
    }
}

TEST(StatusHttp, MetricsFollowTheTextFormat) {
    std::vector<st::Family> families = {
        {"vellitor_players", "gauge", "Players in a game now.", {{{}, 3}}},
        {"vellitor_handshakes_failed_total",
         "counter",
         "Connections that never became players,\nby reason.",
         {{{{"reason", "timeout"}}, 12}, {{{"reason", "a \"quoted\\odd\"\nvalue"}}, 1}}},
        {"vellitor_tick_lag_seconds",
         "gauge",
         "How late the slowest world's tick is.",
         {{{{"world", "1"}}, 0.0125}}},
        {"vellitor_sent_bytes_total", "counter", "Bytes sent to players.", {{{}, 123456789012.0}}},
    };
    const std::string text = st::exposition(families);
    expectExpositionGrammar(text);
    EXPECT_NE(text.find("vellitor_players 3\n"), std::string::npos) << text;
    // The grammar alone would also accept a rounded 1.23457e+11; this search requires all twelve
    // digits.
    EXPECT_NE(text.find("vellitor_sent_bytes_total 123456789012\n"), std::string::npos) << text;
    EXPECT_NE(text.find("vellitor_tick_lag_seconds{world=\"1\"} 0.0125\n"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({reason="a \"quoted\\odd\"\nvalue"} 1)"), std::string::npos) << text;
    EXPECT_NE(
        text.find(
            "# HELP vellitor_handshakes_failed_total Connections that never became players,\\nby reason.\n"),
        std::string::npos)
        << text;
}

// method and path stay empty in every row whose status is not Complete, so a rejected or
// unfinished request must not leave half-read fields behind.
struct RequestCase {
    const char* name;
    std::string bytes;
    st::Request::Status status;
    std::string method, path;
};

TEST(StatusHttp, ReadsOneRequestLine) {
    // The greeting row is three bytes longer than kMaxRequest and holds no blank line. It must be
    // Bad rather than NeedMore, or a caller would go on waiting for an end.
    const std::vector<RequestCase> cases = {
        {"haproxy's check", "GET /healthz HTTP/1.0\r\n\r\n", st::Request::Complete, "GET", "/healthz"},
        {"with headers", "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n", st::Request::Complete,
         "GET", "/metrics"},
        {"query string dropped", "GET /metrics?x=1 HTTP/1.1\r\n\r\n", st::Request::Complete, "GET",
         "/metrics"},
        {"HEAD", "HEAD /healthz HTTP/1.1\r\n\r\n", st::Request::Complete, "HEAD", "/healthz"},
        {"headers not ended", "GET /healthz HTTP/1.1\r\nHost: x\r\n", st::Request::NeedMore, "", ""},
        {"nothing yet", "", st::Request::NeedMore, "", ""},
        {"no version", "GET /healthz\r\n\r\n", st::Request::Bad, "", ""},
        {"not HTTP/1", "GET /healthz HTTP/2\r\n\r\n", st::Request::Bad, "", ""},
        {"absolute target", "GET http://x/healthz HTTP/1.1\r\n\r\n", st::Request::Bad, "", ""},
        {"extra word", "GET /healthz HTTP/1.1 x\r\n\r\n", st::Request::Bad, "", ""},
        {"no method", " /healthz HTTP/1.1\r\n\r\n", st::Request::Bad, "", ""},
        {"a Vellitor greeting", std::string("VEL") + std::string(st::kMaxRequest, 'x'), st::Request::Bad, "",
         ""},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        st::Request r =
            st::readRequest(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.path);
    }
}

TEST(StatusHttp, ResponseClosesWithItsLength) {
    const std::string r = st::response(503, "text/plain; charset=utf-8", "draining\n");
    // rfind from position 0 can match only at the very start, so this tests a prefix.
    EXPECT_EQ(r.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << r;
    // "draining" and its newline make 9 bytes. The leading \r\n ties the match to the start of a
    // header line.
    EXPECT_NE(r.find("\r\nContent-Length: 9\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << r;
    // The last 13 bytes are the 4 of the blank line and the 9 of the body, so nothing may follow
    // the body.
    EXPECT_EQ(r.substr(r.size() - 13), "\r\n\r\ndraining\n");
}

}  // namespace
