// The little socket code the recorder and the replayer share: a loopback
// listener, one accepted client, a connection out, and SIGINT/SIGTERM turned
// into a readable descriptor so one poll() waits for both.
#pragma once

#include <cstdint>
#include <string>

namespace vellitor::tools {

// A listener on 127.0.0.1:port (0: the system picks); throws std::runtime_error.
int listenLoopback(std::uint16_t port, std::uint16_t* bound);
// The next connection, or -1 once stopFd is readable (a signal came).
int acceptOne(int listenFd, int stopFd);
// A connection to host:port; throws std::runtime_error.
int connectTo(const std::string& host, std::uint16_t port);
// Non-blocking, no Nagle delay: every byte leaves as soon as it can.
void makeStreaming(int fd);
// Readable after SIGINT or SIGTERM; SIGPIPE is ignored.
int stopOnSignals();

bool parsePort(const char* text, std::uint16_t* port);
std::uint64_t unixMicros();

}  // namespace vellitor::tools
