// --help and usage errors of every program of ours: usage on standard output
// and status 0 when asked for, on standard error and status 2 after a wrong
// command line. The client keeps its own usage line and status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness.h"
#include "kit/process.h"

using namespace vtest;

namespace {

struct Outcome {
    bool exited = false;
    int code = -1;
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the program with its output and error kept apart; killed after the
// time-out, so that one that starts its work instead of answering fails.
Outcome runProgram(const std::string& program, const std::vector<std::string>& args) {
    char dir[] = "/tmp/vellitor-help-XXXXXX";
    if (mkdtemp(dir) == nullptr) return {};
    const std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err";
    kit::Spawn spawn;
    spawn.argv = {program};
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    // The client needs no display to print its usage line.
    spawn.env = kit::environment({{"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}});
    spawn.dir = dir;
    spawn.in = kit::kDevNull;
    spawn.out = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    spawn.err = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = spawn.out >= 0 && spawn.err >= 0 ? kit::spawn(spawn) : -1;
    for (int fd : {spawn.out, spawn.err})
        if (fd >= 0) close(fd);
    Outcome r;
    if (pid > 0) {
        if (auto st = kit::waitExit(pid, kWait)) {
            r.exited = WIFEXITED(*st);
            r.code = WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
        } else {
            kit::killAndReap(pid);
        }
    }
    r.out = slurp(out);
    r.err = slurp(err);
    std::remove(out.c_str());
    std::remove(err.c_str());
    rmdir(dir);
    return r;
}

struct Program {
    std::string name;
    const char* path;
    std::vector<std::string> wrong;  // a command line it must refuse
    std::vector<std::string> first;  // what comes before the options: a suite's name
};

std::vector<Program> programs() {
    std::vector<Program> p;
#ifdef VELLITOR_DEMO_PATH
    p.push_back({"vellitor-demo", VELLITOR_DEMO_PATH, {"not-a-port"}, {}});
#endif
#ifdef VELLITOR_SHOT_PATH
    p.push_back({"vellitor-shot", VELLITOR_SHOT_PATH, {}, {}});
#endif
#ifdef VELLITOR_RECORD_PATH
    p.push_back({"vellitor-record", VELLITOR_RECORD_PATH, {"0", "127.0.0.1"}, {}});
#endif
#ifdef VELLITOR_REPLAY_PATH
    p.push_back({"vellitor-replay", VELLITOR_REPLAY_PATH, {"--pace", "slow", "x.vrec"}, {}});
#endif
#ifdef VELLITOR_CROWD_PATH
    p.push_back({"vellitor_crowd", VELLITOR_CROWD_PATH, {"--players"}, {}});
    p.push_back({"vellitor_crowd (no port)", VELLITOR_CROWD_PATH, {"--players", "3"}, {}});
#endif
#ifdef VELLITOR_BENCH_PATH
    // The driver itself, then each suite it was built with (its usage names them).
    p.push_back({"vellitor_bench", VELLITOR_BENCH_PATH, {"no-such-suite"}, {}});
    p.push_back({"vellitor_bench (no suite)", VELLITOR_BENCH_PATH, {}, {}});
    const Outcome listed = runProgram(VELLITOR_BENCH_PATH, {"--help"});
    const std::vector<std::pair<std::string, std::vector<std::string>>> suites = {
        {"client", {"--runs"}},          {"capacity", {"--players", "3"}}, {"flood", {"--quick", "x"}},
        {"pipeline", {"--rtt", "5,x"}},  {"places", {"--keep", "0"}},     {"worlds", {"--bogus"}},
        {"balancer", {"--players", "0"}},
    };
    for (const auto& [suite, wrong] : suites) {
        // Its line of the list: "  NAME  what it measures", "[not built]" at the end when it is not.
        const std::size_t at = listed.out.find("\n  " + suite + " ");
        if (at == std::string::npos) {
            ADD_FAILURE() << "vellitor_bench --help does not list " << suite << ":\n" << listed.out;
            continue;
        }
        const std::string line = listed.out.substr(at + 1, listed.out.find('\n', at + 1) - at - 1);
        if (line.find("[not built]") == std::string::npos)
            p.push_back({"vellitor_bench " + suite, VELLITOR_BENCH_PATH, wrong, {suite}});
    }
#endif
    return p;
}

}  // namespace

TEST(Help, UsageOnStdoutWithZero) {
    for (const Program& p : programs()) {
        for (const char* flag : {"--help", "-h"}) {
            SCOPED_TRACE(p.name + " " + flag);
            std::vector<std::string> args = p.first;
            args.push_back(flag);
            Outcome r = runProgram(p.path, args);
            EXPECT_TRUE(r.exited) << "did not exit in time";
            EXPECT_EQ(r.code, 0);
            EXPECT_EQ(r.out.rfind("usage: ", 0), 0u) << "stdout: " << r.out;
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(Help, UsageErrorOnStderrWithTwo) {
    for (const Program& p : programs()) {
        SCOPED_TRACE(p.name);
        std::vector<std::string> args = p.first;
        args.insert(args.end(), p.wrong.begin(), p.wrong.end());
        Outcome r = runProgram(p.path, args);
        EXPECT_TRUE(r.exited) << "did not exit in time";
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("usage: "), std::string::npos) << "stderr: " << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// The client is not one of these tools: --help is one argument where it
// wants two, which gets its usage lines and -1.
TEST(Help, ClientKeepsItsUsageLineAndStatus) {
#ifndef VELLITOR_PATH
    GTEST_SKIP() << "client not built";
#else
    Outcome r = runProgram(VELLITOR_PATH, {"--help"});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 255);
    EXPECT_NE(r.err.find(std::string("Usage: ") + VELLITOR_PATH + " <IP_ADDRESS> <PORT>"), std::string::npos)
        << r.err;
    // and how to ask for TLS, and to trust a certificate of one's own.
    EXPECT_NE(r.err.find(std::string(VELLITOR_PATH) + " tls:<HOST> <PORT>"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("VELLITOR_TLS_CA=FILE"), std::string::npos) << r.err;
#endif
}
