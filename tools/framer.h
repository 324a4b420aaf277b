// Cuts the two byte streams of a session into records as the recorder read
// them, in whatever pieces they came: the server's handshake and packets by
// the wire library's framing, the client's greeting and replies by the
// request each one answers.
//
// Order in the file follows cause: a server packet takes its place (and its
// time) when its first byte arrives, since the server had decided to send it
// by then; a reply takes its place when its last byte arrives, since only then
// can the server act on it. A reply that completes while a packet is still
// coming in waits for the end of that packet's record.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "recording.h"

namespace vellitor::recording {

class Framer {
public:
    explicit Framer(Writer& out) : out_(out) {}

    // Bytes as read, with the time they arrived (microseconds since start).
    void server(std::uint64_t time, const std::uint8_t* data, std::size_t n);
    void client(std::uint64_t time, const std::uint8_t* data, std::size_t n);
    // Closes a cut packet as partial, writes the end record and the file.
    // False when a write failed.
    bool finish(EndReason reason, std::uint64_t time);

    // Set when a peer sent bytes no message starts with; the recording has
    // ended there (END_UNFRAMEABLE) and later bytes are ignored.
    const std::string& error() const { return error_; }
    bool ended() const { return ended_; }

    std::uint64_t packets() const { return packets_; }
    std::uint64_t replies() const { return replies_; }
    std::size_t droppedClientBytes() const { return client_.size(); }

private:
    struct Held {
        std::uint8_t kind;
        std::uint64_t time;
        std::vector<std::uint8_t> bytes;
    };

    void packetDone();
    void writeClient(std::uint8_t kind, std::uint64_t time, const std::uint8_t* data, std::size_t n);
    void fail(std::uint64_t time, const std::string& why);

    Writer& out_;
    bool hello_ = false, greeting_ = false, ended_ = false;
    std::vector<std::uint8_t> head_;  // the start of a packet whose length is not known yet
    std::uint64_t headTime_ = 0;
    std::uint8_t type_ = 0;             // of the packet being written
    std::deque<std::uint8_t> due_;      // the ClientKind each forwarded request asks for, oldest first
    std::vector<std::uint8_t> client_;  // client bytes not yet a whole message
    std::vector<Held> held_;
    std::uint64_t last_ = 0;  // the latest time seen
    std::uint64_t packets_ = 0, replies_ = 0;
    std::string error_;
};

}  // namespace vellitor::recording
