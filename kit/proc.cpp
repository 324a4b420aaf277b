/*
 * Reads CPU time and status values of a process from Linux's /proc, with pid 0 meaning the calling
 * process. The functions return -1 when the file cannot be read.
 */
#include "kit/proc.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kit {

namespace {

std::string procFile(pid_t pid, const char* name) {
    return (pid == 0 ? std::string("/proc/self/") : "/proc/" + std::to_string(pid) + "/") + name;
}

}  // namespace

long long cpuTicks(pid_t pid) {
    std::ifstream in(procFile(pid, "stat"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses and may hold
    // spaces and parentheses of its own.
    auto close = text.rfind(')');
    // Also covers an unreadable file, whose text is empty. The length test keeps substr from
    // throwing.
    if (close == std::string::npos || close + 2 > text.size()) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Counts as proc(5) does: the state after the name is field 3, utime is 14 and stime 15. In "7
    // (a b) S 1" the parenthesis is at 6, so reading starts at the S.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) stime = std::atoll(field.c_str());
    }
    return utime + stime;
}

double cpuSeconds(pid_t pid) {
    const long long ticks = cpuTicks(pid);
    return ticks < 0 ? -1 : static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The colon test keeps "Vm" from matching "VmRSS:". atoll skips the blanks and stops before the
// unit, so "VmRSS:  1234 kB" gives 1234, in the file's own unit.
long long statusField(pid_t pid, const std::string& field) {
    std::ifstream in(procFile(pid, "status"));
    std::string line;
    while (std::getline(in, line))
        if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
            line[field.size()] == ':')
            return std::atoll(line.c_str() + field.size() + 1);
    return -1;
}

}  // namespace kit
