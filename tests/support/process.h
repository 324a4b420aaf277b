// A program the tests start beside the client (a game server, a tool), its
// standard output and error collected through a pipe, its exit status kept.
// Every wait takes a time-out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace vtest {

class Process {
public:
    explicit Process(std::vector<std::string> argv);
    ~Process();  // kills it if it still runs; shows its output when the test failed
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    // Reads output until it holds needle; false at the time-out or the end of
    // the output.
    bool waitForOutput(const std::string& needle, Duration timeout = kWait);
    const std::string& output() const { return output_; }

    // The port in its first "... listening on HOST:PORT" or "... listening on
    // port PORT" line; 0 when no such line came in time.
    std::uint16_t port(Duration timeout = kWait);

    // A client started against that port, with these options; nullptr when the
    // program printed no port.
    std::unique_ptr<Client> connect(const ClientOptions& opts = {});

    void signal(int sig);
    bool running();
    // Waits for the exit and the rest of the output.
    std::optional<ExitStatus> waitExit(Duration timeout = kWait);

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
    std::optional<ExitStatus> status_;
};

}  // namespace vtest
