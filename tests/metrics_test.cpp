// The metrics text as Prometheus reads it.
#include "metrics.h"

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
    // The patterns are static, so they are built once, on the first call.
    static const std::regex help(R"(# HELP [a-zA-Z_:][a-zA-Z0-9_:]* .*)");
    static const std::regex type(
        R"(# TYPE [a-zA-Z_:][a-zA-Z0-9_:]* (counter|gauge|histogram|summary|untyped))");
    // A label value is a run of plain characters or of the escapes for backslash, quote and
    // newline, so a lone backslash fails the match. Nothing may follow the number, not even a
    // timestamp.
    static const std::regex sample(
        R"([a-zA-Z_:][a-zA-Z0-9_:]*(\{[a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*"(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*")*\})? (-?[0-9]+(\.[0-9]+)?(e[-+]?[0-9]+)?|NaN|[+-]Inf))");
    // Stops the helper here on empty text, since back() needs at least one character.
    ASSERT_FALSE(text.empty());
    // getline returns a last line with or without its newline, so the loop below would not notice
    // a missing one.
    EXPECT_EQ(text.back(), '\n');
    std::istringstream in(text);
    // A newline left raw in a help text or label value splits its line in two, and the tail, such
    // as "by reason.", matches none of the patterns.
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(std::regex_match(line, help) || std::regex_match(line, type) ||
                    std::regex_match(line, sample))
            << "not a line of the text format: " << line;
    }
}

TEST(Metrics, FollowTheTextFormat) {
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
    // The grammar would also accept a shortened 1.23457e+11, so only this search shows that large
    // counters keep all their digits.
    EXPECT_NE(text.find("vellitor_sent_bytes_total 123456789012\n"), std::string::npos) << text;
    EXPECT_NE(text.find("vellitor_tick_lag_seconds{world=\"1\"} 0.0125\n"), std::string::npos) << text;
    // In the raw string each backslash is a character of the expected output, so \n here is two
    // characters and not a line break.
    EXPECT_NE(text.find(R"({reason="a \"quoted\\odd\"\nvalue"} 1)"), std::string::npos) << text;
    EXPECT_NE(
        text.find(
            "# HELP vellitor_handshakes_failed_total Connections that never became players,\\nby reason.\n"),
        std::string::npos)
        << text;
}

}  // namespace
