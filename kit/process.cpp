/*
 * Starts child processes with chosen streams, environment and limits, and waits for them, kills
 * them or reads their output. spawn() is the base: it prepares all memory before fork() and does
 * only system-level setup in the child. startServer() builds on it, reading the child's first
 * output through a pipe to learn its port. A pid that comes back belongs to the caller, who has to
 * reap it with waitExit() or killAndReap().
 */
#include "kit/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace kit {

namespace {

// The pointers lead into v's strings, so v must outlive the result and stay unchanged. exec needs
// the null at the end.
std::vector<char*> cStrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Never negative, because poll() takes a negative timeout as no limit; past the deadline it
// returns at once instead.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

pid_t spawn(const Spawn& s) {
    // All copies and arrays are made before fork(). In a child of a threaded process another
    // thread's heap lock may stay held forever, so allocating there could hang.
    std::vector<std::string> args = s.argv;
    std::vector<char*> argv = cStrings(args);
    std::vector<std::string> env = s.env ? *s.env : environment({});
    std::vector<char*> envp = cStrings(env);
    const char* dir = s.dir.empty() ? nullptr : s.dir.c_str();
    const int streams[3] = {s.in, s.out, s.err};
    const std::vector<std::pair<int, int>> keep = s.keep;

    pid_t pid = fork();
    if (pid != 0) return pid < 0 ? -1 : pid;
    // The child: async-signal-safe calls only.
    if (dir != nullptr && chdir(dir) != 0) _exit(126);
    for (int target = 0; target < 3; ++target) {
        int from = streams[target];
        if (from == kInherit) continue;
        if (from == kDevNull) {
            from = open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
            if (from < 0) _exit(126);
        }
        if (from != target && dup2(from, target) < 0) _exit(126);
        // dup2 clears close-on-exec on the copy but does nothing when both numbers are equal, so
        // that case clears the flag itself. Otherwise exec would close the stream.
        if (from == target) fcntl(target, F_SETFD, 0);
    }
    for (const auto& [ours, theirs] : keep) {
        if (ours == theirs)
            fcntl(theirs, F_SETFD, 0);
        else if (dup2(ours, theirs) < 0)
            _exit(126);
    }
    if (s.addressSpace > 0) {
        struct rlimit lim = {s.addressSpace, s.addressSpace};
        setrlimit(RLIMIT_AS, &lim);
    }
    // Ignored signals and the signal mask survive exec, so both are reset for the child to react
    // to SIGINT and SIGTERM.
    if (s.terminalSignals) {
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        sigset_t quit;
        sigemptyset(&quit);
        sigaddset(&quit, SIGINT);
        sigaddset(&quit, SIGTERM);
        sigprocmask(SIG_UNBLOCK, &quit, nullptr);
    }
    // The search uses PATH from this process's environment, not from envp.
    if (s.searchPath)
        execvpe(argv[0], argv.data(), envp.data());
    else
        execve(argv[0], argv.data(), envp.data());
    // Reached only when exec fails. _exit skips the exit handlers and stdio buffers inherited from
    // the parent, which would otherwise run or be written twice.
    _exit(127);
}

// Entries in drop are prefixes: "LC_" removes LC_ALL and LC_TIME. Names in set replace inherited
// ones and are added even if a prefix matches them.
std::vector<std::string> environment(const std::map<std::string, std::string>& set,
                                     const std::vector<std::string>& drop) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        std::string key = kv.substr(0, kv.find('='));
        bool skip = set.count(key) > 0;
        for (const auto& prefix : drop) skip = skip || key.rfind(prefix, 0) == 0;
        if (!skip) out.push_back(kv);
    }
    for (const auto& [k, v] : set) out.push_back(k + "=" + v);
    return out;
}

// Returns the raw wait status, so an exit code of 1 shows as 256. On a timeout the child is still
// running or unreaped, and remains the caller's to deal with.
std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) return st;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void killAndReap(pid_t pid) {
    // kill() with 0 would hit this process's own group, and with -1 every process it may signal.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Text keeps all that was read, including bytes past the needle and what arrived before a timeout
// or the end of input.
bool readUntil(int fd, std::string* text, const std::string& needle,
               std::chrono::steady_clock::time_point deadline) {
    while (text->find(needle) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, remainingMs(deadline)) <= 0) return false;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) return false;
        text->append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

std::uint16_t listeningPort(const std::string& text) {
    const std::string marker = "listening on ";
    const std::size_t at = text.find(marker);
    if (at == std::string::npos) return 0;
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return 0;
    const std::string line = text.substr(at, end - at);
    std::size_t digits = line.size();
    while (digits > 0 && line[digits - 1] >= '0' && line[digits - 1] <= '9') digits--;
    // At most five digits reach stoul, so it cannot overflow; 70000 passes here and is refused
    // below.
    if (digits == line.size() || line.size() - digits > 5) return 0;
    const unsigned long port = std::stoul(line.substr(digits));
    return port > 65535 ? 0 : static_cast<std::uint16_t>(port);
}

Server startServer(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    Server server;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return server;
    Spawn s;
    s.argv = argv;
    s.out = out[1];
    s.err = kDevNull;
    server.pid = spawn(s);
    // With this copy of the write end open, the read would see no end of input if the child died,
    // and would wait for the deadline.
    close(out[1]);
    std::string text;
    if (server.pid > 0 && readUntil(out[0], &text, "\n", std::chrono::steady_clock::now() + timeout))
        server.port = listeningPort(text);
    close(out[0]);
    return server;
}

}  // namespace kit
