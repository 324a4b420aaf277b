// Starting programs (the client, game servers, tools, Xvfb) for the tests,
// the benchmarks and the tools, and waiting for them with a time-out.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kit {

// Where one of the child's standard streams goes, besides a descriptor of
// ours: this process's own, or /dev/null.
constexpr int kInherit = -2;
constexpr int kDevNull = -1;

struct Spawn {
    std::vector<std::string> argv;                // argv[0] is the program's path
    std::optional<std::vector<std::string>> env;  // NAME=VALUE each; none: this process's
    std::string dir;                              // where it starts; "": here
    int in = kInherit, out = kInherit, err = kInherit;
    // {ours, theirs}: our descriptor `ours` is open in the child as `theirs`,
    // across exec (a pipe's end that the program is told the number of).
    std::vector<std::pair<int, int>> keep;
    bool searchPath = false;  // argv[0] is looked up in PATH
    rlim_t addressSpace = 0;  // RLIMIT_AS; 0 leaves it
    // SIGINT and SIGTERM at their defaults and unblocked, as from a terminal,
    // even when we run as a background job (started with SIGINT ignored).
    bool terminalSignals = false;
};

// Starts it. Everything is made ready before fork, so that the child calls
// only what is safe in the child of a threaded process. The child exits with
// 126 when it cannot set up its streams or folder, 127 when exec fails.
// -1 when fork fails.
pid_t spawn(const Spawn& s);

// This process's environment, less the variables in `set` and those whose
// names begin with one of `drop`, plus those in `set`.
std::vector<std::string> environment(const std::map<std::string, std::string>& set,
                                     const std::vector<std::string>& drop = {});

// The child's wait status once it has exited, reaping it; none if it still
// runs at the time-out.
std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds timeout);

// SIGKILL, and reaps it.
void killAndReap(pid_t pid);

// Reads from fd until the text read holds `needle`, the end of the stream, or
// the deadline; appends what it read to *text. True when *text holds needle.
bool readUntil(int fd, std::string* text, const std::string& needle,
               std::chrono::steady_clock::time_point deadline);

// The port at the end of the first line that holds "listening on " ("...
// listening on HOST:PORT", "... listening on port PORT") in text; 0 when
// there is no such line yet.
std::uint16_t listeningPort(const std::string& text);

// A game server started with its standard output read until it says where
// it listens (listeningPort), then closed; its errors go to /dev/null. pid -1
// when it could not start, port 0 when it said no port before the time-out
// (the caller stops it).
struct Server {
    pid_t pid = -1;
    std::uint16_t port = 0;
};
Server startServer(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace kit
