/*
 * Runs tshark as a child process, collects the hex it prints through a pipe, and cuts out the
 * traffic between two marks. The marks are ordinary connections to the watched port, so they
 * travel the same way as the traffic they enclose. The constructor sends the first and stop() the
 * second; both wait by reading more output into text_, which is decoded afresh at each look.
 */
#include "kit/capture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>

#include "kit/net.h"
#include "kit/process.h"

namespace kit {

namespace {
const char* const kFirst = "capture-mark-first";
const char* const kLast = "capture-mark-last";
using Clock = std::chrono::steady_clock;
}  // namespace

// When the pipe cannot be made, pid_ and out_ stay -1 and live_ stays false, so stop() returns ""
// and the destructor has nothing to end or close.
LoopbackCapture::LoopbackCapture(std::uint16_t port) : port_(port) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    Spawn s;
    // Segments as they are, never reassembled into what a dissector would
    // take apart: every payload byte shows, in order, flushed a packet at a
    // time.
    s.argv = {"tshark", "-l", "-q", "-i", "lo", "-f", "tcp port " + std::to_string(port),
              "-o", "tcp.desegment_tcp_streams:FALSE", "-T", "fields", "-e", "tcp.payload"};
    s.searchPath = true;
    s.in = s.err = kDevNull;
    s.out = out[1];
    pid_ = spawn(s);
    ::close(out[1]);
    out_ = out[0];
    live_ = pid_ > 0 && mark(kFirst);
}

LoopbackCapture::~LoopbackCapture() {
    if (pid_ > 0) {
        ::kill(pid_, SIGINT);
        // SIGINT lets tshark end by itself; it is killed if it is still there after 20 s.
        if (!waitExit(pid_, std::chrono::seconds(20))) killAndReap(pid_);
    }
    if (out_ >= 0) ::close(out_);
}

// Sends the mark again on a new connection each turn, because tshark may not be capturing yet when
// an early one passes. The same mark can therefore appear several times in the output.
bool LoopbackCapture::mark(const std::string& bytes) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until) {
        const int fd = connectLoopback(port_);
        if (fd >= 0) {
            [[maybe_unused]] ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            ::close(fd);
        }
        if (sees(bytes, 500)) return true;
    }
    return false;
}

bool LoopbackCapture::sees(const std::string& bytes, int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (payloads().find(bytes) == std::string::npos) {
        // The text is searched before the time is checked, so bytes already read count even when
        // the time is up.
        if (Clock::now() >= until) return false;
        std::string more;
        readUntil(out_, &more, "\n", std::min(until, Clock::now() + std::chrono::milliseconds(100)));
        text_ += more;
    }
    return true;
}

std::string LoopbackCapture::stop() {
    if (!live_ || !mark(kLast)) return "";
    const std::string all = payloads();
    // The first mark may have been sent more than once: from its last.
    const std::size_t to = all.find(kLast);
    const std::size_t from = to == std::string::npos ? std::string::npos : all.rfind(kFirst, to);
    if (from == std::string::npos) return "";
    // Skips the mark itself, 18 characters, so the result begins with the first byte after it.
    const std::size_t start = from + std::string(kFirst).size();
    return all.substr(start, to - start);
}

// Decodes pairs of hex digits and steps over anything else, so "4142\n43" gives "ABC". Packets run
// together, and a mark split over two segments is still found. A lone digit at the end waits in
// text_ for its partner.
std::string LoopbackCapture::payloads() const {
    std::string bytes;
    std::size_t i = 0;
    while (i + 1 < text_.size()) {
        if (!std::isxdigit(static_cast<unsigned char>(text_[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text_[i + 1]))) {
            i++;
            continue;
        }
        bytes += static_cast<char>(std::stoi(text_.substr(i, 2), nullptr, 16));
        i += 2;
    }
    return bytes;
}

}  // namespace kit
