/*
 * Connects a session to a test-side client over a Unix socket pair. The client's end can send a
 * greeting first and then be driven by a thread while the handshake runs on the calling thread.
 */
#include "kit/session_pair.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace kit {

void PairClient::join() {
    if (thread.joinable()) thread.join();
}

// Joins before closing, so the thread cannot use a closed or reused descriptor.
void PairClient::finish() {
    join();
    if (fd >= 0) ::close(fd);
    fd = -1;
}

vellitor::Session pairSession(PairClient& client, const vellitor::SessionSettings& settings,
                              std::function<void(int fd)> play, const std::string& greeting, std::string peer) {
    client.finish();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        throw std::system_error(errno, std::generic_category(), "socketpair");
    // From here the client owns this end, and finish() closes it even after a throw.
    client.fd = sv[1];
    if (!greeting.empty() &&
        ::send(sv[1], greeting.data(), greeting.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(greeting.size())) {
        // Saved because close() may change errno.
        const int e = errno;
        ::close(sv[0]);
        throw std::system_error(e, std::generic_category(), "sending the greeting");
    }
    if (play) client.thread = std::thread(std::move(play), sv[1]);
    // Takes sv[0]: closed by the Session, or by the handshake when it throws.
    return vellitor::SessionAccess::handshake(sv[0], std::move(peer), settings);
}

}  // namespace kit
