// The suites of vellitor_bench, one a workload: each reads its own options
// (kit::OptionParser) from argv, where argv[0] is "vellitor_bench SUITE",
// prints its tables and returns the exit status.
#pragma once

namespace bench {

int clientSuite(int argc, char** argv);    // client.cpp: the real client against its limits
int capacitySuite(int argc, char** argv);  // capacity.cpp: real clients at 640x480 and 30 fps
int floodSuite(int argc, char** argv);     // flood.cpp: the server's log and health port under floods
int placesSuite(int argc, char** argv);    // places.cpp: an attacker holding places while players join
int pipelineSuite(int argc, char** argv);  // pipeline.cpp: a game across a delaying link
int worldsSuite(int argc, char** argv);    // worlds.cpp: shared worlds, tick jitter and players per machine
int balancerSuite(int argc, char** argv);  // balancer.cpp: haproxy in front of game servers

}  // namespace bench
