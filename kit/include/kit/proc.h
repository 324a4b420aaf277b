// What /proc says about a process: CPU time and the fields of its status.
#pragma once

#include <sys/types.h>

#include <string>

namespace kit {

// Clock ticks of user and system time (fields 14 and 15 of /proc/PID/stat);
// -1 when the file cannot be read.
long long cpuTicks(pid_t pid);
// The same in seconds; -1 when the file cannot be read.
double cpuSeconds(pid_t pid);

// The number after "FIELD:" in /proc/PID/status (VmRSS and VmHWM in kB,
// Threads); pid 0 reads this process's. -1 when there is no such line.
long long statusField(pid_t pid, const std::string& field);

}  // namespace kit
