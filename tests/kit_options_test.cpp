// The one command-line parser of the benchmarks and tools (kit/options.h):
// values read whole and bounded, flags, positionals, what follows "--", and
// the errors a wrong command line gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/options.h"

namespace {

// Checks kit::OptionParser by parsing argument lists into a plain struct. declare() binds one
// option of each kind to the fields of a Parsed, parse() writes through those bindings, and the
// tests then look at the result code, the fields and the exact error text. The initial field
// values serve as the defaults, so an option that is absent or refused can be told from one that
// was stored. The last test covers help and the usage text built from the same declarations.
struct Parsed {
    int runs = 3;
    long pid = 0;
    double seconds = 4;
    std::string demo = "demo";
    std::vector<int> players = {50, 200};
    std::vector<std::string> only;
    bool check = false;
    // A counter rather than a bool, to show how often the flag's callback ran.
    int quick = 0;
    std::string file, out;
    std::vector<std::string> more, after;
};

// A parser with one of each kind, over `into`.
void declare(kit::OptionParser& p, Parsed& into) {
    // The parser is handed pointers into `into`, so `into` must outlive the parse calls. The bound
    // is chained onto the option it limits.
    p.value("--runs", "N", &into.runs, "runs").atLeast(1);
    p.value("--pid", "PID", &into.pid, "process");
    p.value("--seconds", "S", &into.seconds, "seconds").atLeast(0.001).atMost(3600);
    p.value("--demo", "PATH", &into.demo, "the demo");
    // For a list the bound applies to the single numbers: "8,0" is refused because of its 0.
    p.value("--players", "N,N", &into.players, "counts").atLeast(1);
    p.value("--only", "A,B", &into.only, "which");
    p.flag("--check", &into.check, "check");
    // The callback form can change other fields too. As it also sets runs, its place relative to
    // --runs on the command line matters.
    p.flag("--quick", [&into] { into.quick++; into.runs = 1; }, "short");
    p.positional("FILE", &into.file, "input");
    // The false makes OUT optional, while a command line without FILE is an error. Positionals
    // fill in the order they are declared, and rest() takes what is left over.
    p.positional("OUT", &into.out, "output", false);
    p.rest("MORE", &into.more, "more inputs");
    p.afterDashes("ARGS", &into.after, "for the child");
}

TEST(KitOptions, AcceptedCommandLines) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*check)(const Parsed&);
    };
    const std::vector<Case> cases = {
        {"defaults stay when nothing is given", {"f"},
         [](const Parsed& p) {
             EXPECT_EQ(p.runs, 3);
             EXPECT_EQ(p.players, (std::vector<int>{50, 200}));
             EXPECT_EQ(p.file, "f");
             EXPECT_EQ(p.out, "");
         }},
        {"every kind of value", {"--runs", "7", "--pid", "-1", "--seconds", "0.25", "--demo", "/x/d", "f"},
         [](const Parsed& p) {
             EXPECT_EQ(p.runs, 7);
             // A value may begin with a dash: what follows --pid is taken as its value, not looked
             // up as an option.
             EXPECT_EQ(p.pid, -1);
             EXPECT_DOUBLE_EQ(p.seconds, 0.25);
             EXPECT_EQ(p.demo, "/x/d");
         }},
        {"comma lists replace the default", {"--players", "8", "--only", "a,b", "f"},
         [](const Parsed& p) {
             // The given list takes the place of {50, 200} and is not appended to it.
             EXPECT_EQ(p.players, std::vector<int>{8});
             EXPECT_EQ(p.only, (std::vector<std::string>{"a", "b"}));
         }},
        {"flags, and the later option wins", {"--quick", "--runs", "5", "--check", "--quick", "f"},
         [](const Parsed& p) {
             EXPECT_EQ(p.quick, 2);
             // Options act from left to right: --quick sets 1, --runs sets 5, and the second
             // --quick sets 1 again.
             EXPECT_EQ(p.runs, 1);
             EXPECT_TRUE(p.check);
         }},
        {"positionals in order, the rest after them", {"a", "--runs", "2", "b", "c", "d"},
         [](const Parsed& p) {
             // An option between positionals does not disturb their order: `a` is FILE, and `b`,
             // after --runs 2, is still OUT.
             EXPECT_EQ(p.file, "a");
             EXPECT_EQ(p.out, "b");
             EXPECT_EQ(p.more, (std::vector<std::string>{"c", "d"}));
         }},
        {"everything after -- goes through untouched", {"f", "--", "--runs", "x", "--"},
         [](const Parsed& p) {
             // The --runs behind the dashes is not parsed, so the default stays. Only the first
             // "--" separates; the second is passed on as an argument.
             EXPECT_EQ(p.runs, 3);
             EXPECT_EQ(p.after, (std::vector<std::string>{"--runs", "x", "--"}));
         }},
        {"bounds are inclusive", {"--runs", "1", "--seconds", "3600", "f"},
         [](const Parsed& p) {
             EXPECT_EQ(p.runs, 1);
             EXPECT_DOUBLE_EQ(p.seconds, 3600);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new struct and parser for each case, so no value carries over from the one before.
        Parsed into;
        kit::OptionParser p("prog");
        declare(p, into);
        std::string error;
        // Stops here on a refused line, since the field checks make sense only after a successful
        // parse.
        ASSERT_EQ(p.parse(c.args, &error), kit::OptionParser::Result::Ok) << error;
        c.check(into);
    }
}

TEST(KitOptions, RefusedCommandLinesSayWhy) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    // The refused option follows a valid FILE, so the message is about the option; the empty line
    // alone tests the missing FILE. A number too large for an int gets the same message as text
    // that is no number, and "nan" is refused as a value before the bounds come in.
    const std::vector<Case> cases = {
        {{"f", "--bogus"}, "unknown option --bogus"},
        {{"f", "--runs"}, "--runs needs a value (N)"},
        {{"f", "--runs", "12x"}, "--runs takes a whole number, not \"12x\""},
        {{"f", "--runs", ""}, "--runs takes a whole number, not \"\""},
        {{"f", "--runs", "99999999999"}, "--runs takes a whole number, not \"99999999999\""},
        {{"f", "--runs", "0"}, "--runs takes at least 1"},
        {{"f", "--seconds", "nan"}, "--seconds takes a number, not \"nan\""},
        {{"f", "--seconds", "0"}, "--seconds takes at least 0.001"},
        {{"f", "--seconds", "4000"}, "--seconds takes at most 3600"},
        {{"f", "--players", "8,,9"}, "--players takes whole numbers separated by commas, not \"8,,9\""},
        {{"f", "--players", "8,0"}, "--players takes at least 1"},
        {{}, "missing FILE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Parsed into;
        kit::OptionParser p("prog");
        declare(p, into);
        std::string error;
        EXPECT_EQ(p.parse(c.args, &error), kit::OptionParser::Result::Error);
        EXPECT_EQ(error, c.error);
        // For "--runs 0" this shows that the bound is checked before the field is written: runs
        // keeps its default 3.
        EXPECT_EQ(into.runs, 3) << "a refused value is not stored";
    }
    // Without a place for them, extra arguments and "--" are errors.
    int n = 0;
    // This parser declares no positional, rest or afterDashes. It is parsed twice, and the second
    // error replaces the first in the same string.
    kit::OptionParser bare("bare");
    bare.value("--n", "N", &n, "n");
    std::string error;
    EXPECT_EQ(bare.parse({"x"}, &error), kit::OptionParser::Result::Error);
    EXPECT_EQ(error, "unexpected argument \"x\"");
    EXPECT_EQ(bare.parse({"--"}, &error), kit::OptionParser::Result::Error);
    EXPECT_EQ(error, "unexpected \"--\"");
}

TEST(KitOptions, HelpWinsAndUsageListsEveryOption) {
    Parsed into;
    kit::OptionParser p("vellitor_bench demo", "What it measures.");
    declare(p, into);
    // The out-of-range --runs comes before --help, so the error is met first. Two lines down
    // --help comes before the unknown option and wins.
    EXPECT_EQ(p.parse({"--runs", "0", "--help"}), kit::OptionParser::Result::Error) << "errors come in order";
    EXPECT_EQ(p.parse({"-h"}), kit::OptionParser::Result::Help) << "help needs no FILE";
    EXPECT_EQ(p.parse({"--quick", "--help", "--bogus"}), kit::OptionParser::Result::Help);
    const std::string u = p.usage();
    // rfind with position 0 can match only at the start, so the result 0 means that the usage
    // begins with this text.
    EXPECT_EQ(u.rfind("usage: vellitor_bench demo FILE [OUT] [options] [MORE...] [-- ARGS...]\nWhat it measures.\n", 0),
              0u)
        << u;
    // --help is listed although declare() never adds it. The space after each name makes sure that
    // the name ends there.
    for (const char* line : {"  --runs N ", "  --players N,N ", "  --quick ", "  --help ", "  FILE ", "  -- ARGS... "})
        EXPECT_NE(u.find(line), std::string::npos) << line << " in\n" << u;
}

}  // namespace
