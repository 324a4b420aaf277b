// vellitor_bench: one driver for every benchmark, a suite per workload.
//
//   vellitor_bench SUITE [options]      vellitor_bench SUITE --help
//
// The suites built depend on the parts built (the client, the server
// library, the demo); the others are listed as not built.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "suites.h"

namespace {

struct Suite {
    const char* name;
    const char* about;
    int (*run)(int, char**);  // nullptr: not built here
};

const Suite kSuites[] = {
#ifdef VELLITOR_BENCH_CLIENT
    {"client", "the real client against its limits, workload by workload", bench::clientSuite},
#else
    {"client", "the real client against its limits (needs the client)", nullptr},
#endif
#ifdef VELLITOR_BENCH_CAPACITY
    {"capacity", "players at 640x480 and 30 fps with real clients", bench::capacitySuite},
#else
    {"capacity", "players at 640x480 and 30 fps (needs the client and the server library)", nullptr},
#endif
#ifdef VELLITOR_BENCH_SERVER
    {"flood", "the server's log and health port under floods", bench::floodSuite},
    {"pipeline", "a game across a delaying link, before and after pipelining", bench::pipelineSuite},
#else
    {"flood", "the server's log and health port under floods (needs the server library)", nullptr},
    {"pipeline", "a game across a delaying link (needs the server library)", nullptr},
#endif
#ifdef VELLITOR_BENCH_DEMO
    {"places", "an attacker that greets and never reads, while players join", bench::placesSuite},
    {"worlds", "shared worlds: tick jitter and players per machine", bench::worldsSuite},
#else
    {"places", "an attacker that holds places (needs the demo)", nullptr},
    {"worlds", "shared worlds (needs the demo)", nullptr},
#endif
#ifdef VELLITOR_BENCH_BALANCER
    {"balancer", "haproxy in front of game servers against direct connections", bench::balancerSuite},
#else
    {"balancer", "haproxy in front of game servers (needs the demo)", nullptr},
#endif
};

// --help: on standard output with 0; a wrong command line: on standard
// error with 2.
int usage(bool asked) {
    FILE* to = asked ? stdout : stderr;
    std::fprintf(to, "usage: vellitor_bench SUITE [options]\n       vellitor_bench SUITE --help\nSuites:\n");
    for (const Suite& s : kSuites) std::fprintf(to, "  %-9s %s%s\n", s.name, s.about, s.run ? "" : " [not built]");
    return asked ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage(false);
    const std::string name = argv[1];
    if (name == "--help" || name == "-h") return usage(true);
    for (const Suite& s : kSuites) {
        if (name != s.name) continue;
        if (!s.run) {
            std::fprintf(stderr, "vellitor_bench: the %s suite is not built here\n", s.name);
            return 2;
        }
        // The suite sees "vellitor_bench SUITE" as its program and its own options after it.
        std::string program = "vellitor_bench " + name;
        std::vector<char*> args = {program.data()};
        for (int i = 2; i < argc; i++) args.push_back(argv[i]);
        args.push_back(nullptr);
        return s.run(static_cast<int>(args.size() - 1), args.data());
    }
    std::fprintf(stderr, "vellitor_bench: no suite %s\n", name.c_str());
    return usage(false);
}
