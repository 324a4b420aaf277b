// Fuzz target: whatever a client may send to a server built on the library,
// read by a real session: the greeting, then the replies to its requests.
//
// Input: two bytes that choose the session's eight calls (two bits each:
// present, keyboard, mouse, or drawing and a flush), then the client's bytes.
// Those go into one end of a socket pair, which is then shut for writing; the
// session owns the other end. Every read thus ends with bytes or the end of
// the stream, never at a time-out.
//
// Checked beyond the sanitizers: a call ends with a result or one of the
// errors a client's bytes can cause; a keyboard report holds only codes of
// the key-code space, no non-zero one twice; after an error every call
// repeats it, without touching the socket.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "session_internal.h"
#include "vellitor/server.h"

using namespace vellitor::protocol;  // PKT_*, KEEP_ALIVE, the record lengths, ...

namespace vs = vellitor;

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz_server_replies: %s\n", what);
    std::abort();
}

// Writes the client's bytes; a replayed file larger than the socket buffer
// is finished by a thread while the session reads.
void feed(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the session closed its end
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
}

void checkKeyboard(const vs::KeyboardReport& r) {
    if (r.keys.size() > KEYBOARD_REPORT_MAX - 2) fault("keyboard report longer than 253 codes");
    bool seen[256] = {};
    for (std::uint8_t k : r.keys) {
        if (k == KEY_NONE) continue;
        if (vs::protocol::keyName(k) == nullptr) fault("key code outside the key-code space");
        if (seen[k]) fault("key code twice");
        seen[k] = true;
    }
}

bool causedByClient(vs::ErrorCode c) {
    return c == vs::ErrorCode::Handshake || c == vs::ErrorCode::Protocol || c == vs::ErrorCode::Closed ||
           c == vs::ErrorCode::Left || c == vs::ErrorCode::Io;
}

void call(vs::Session& s, int op) {
    switch (op) {
    case 0: s.present(); break;
    case 1: checkKeyboard(s.keyboard()); break;
    case 2: s.mouse(); break;
    default:
        s.fillScreen({1, 2, 3});
        s.points({{1, 1}, {2, 2}}, {4, 5, 6});
        s.flush();
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    unsigned ops = size >= 2 ? data[0] | (data[1] << 8) : 0;
    const std::uint8_t* client = size >= 2 ? data + 2 : data;
    std::size_t clientSize = size >= 2 ? size - 2 : size;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fault("socketpair");
    std::thread writer(feed, sv[1], client, clientSize);

    vs::SessionSettings settings;
    settings.width = 64;
    settings.height = 48;
    // Generous: the end of the stream always comes first.
    settings.handshakeTimeout = settings.replyTimeout = settings.sendTimeout = std::chrono::seconds(20);

    std::optional<vs::Session> session;
    std::optional<vs::ErrorCode> failed;
    try {
        session.emplace(vs::SessionAccess::handshake(sv[0], "fuzz", settings));
        for (int i = 0; i < 8; i++) call(*session, (ops >> (2 * i)) & 3);
    } catch (const vs::Error& e) {
        if (!causedByClient(e.code())) fault(e.what());
        failed = e.code();
    }
    if (session && failed) {
        try {
            session->present();
            fault("a call after an error succeeded");
        } catch (const vs::Error& e) {
            if (e.code() != *failed) fault("a call after an error failed differently");
        }
    }
    session.reset();  // closes sv[0], which ends a writer blocked on a full buffer
    writer.join();
    close(sv[1]);
    return 0;
}
