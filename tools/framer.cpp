/*
 * Two state machines share one writer. Server bytes gather in head_ until the packet's length is
 * known, then stream into an open record; when it fills, packetDone() notes in due_ which reply
 * the packet asks for and releases the client messages held meanwhile. Client bytes gather in
 * client_ until a whole message decodes as the kind at the front of due_. A request must therefore
 * reach server() before its reply reaches client(), and since nothing here locks, calls must not
 * overlap.
 */
#include "framer.h"

#include <algorithm>
#include <limits>

#include "vellitor/decode.h"

namespace vellitor::recording {

using protocol::Decoded;

void Framer::server(std::uint64_t time, const std::uint8_t* data, std::size_t n) {
    last_ = std::max(last_, time);
    // A packet's record begins as soon as its length is known, possibly
    // with the last byte of a chunk: so the loop runs once more after n is 0.
    while (!ended_) {
        if (out_.open()) {  // the rest of a packet whose record has begun
            if (n == 0) break;
            // With 10 bytes left in the record and 25 in the chunk, 10 close this record and the
            // other 15 go round the loop as the next packet.
            std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, out_.left()));
            out_.append(data, k);
            data += k;
            n -= k;
            if (!out_.open()) packetDone();
            continue;
        }
        if (head_.empty()) {  // a packet's first byte: its time, and never an empty range to decode
            if (n == 0) break;
            headTime_ = time;
            head_.push_back(*data++);
            n--;
        }
        protocol::ServerHello hello;
        Decoded d = hello_ ? protocol::packetSize(head_.data(), head_.size())
                           : protocol::decodeServerHello(head_.data(), head_.size(), &hello);
        if (d.status == Decoded::Malformed) {
            head_.clear();  // no message starts with them: nothing to keep as partial
            return fail(time, "the server did not answer with \"VS1\"");
        }
        if (d.status == Decoded::NeedMore) {
            if (n == 0) break;
            // Takes just the shortfall: with 1 byte in head_ and a d.size of 5, 4 more. The
            // minimum of 1 keeps the loop moving when d.size is no larger than head_.
            std::size_t k = std::min(n, std::max<std::size_t>(d.size - head_.size(), 1));
            head_.insert(head_.end(), data, data + k);
            data += k;
            n -= k;
            continue;
        }
        // Checked before the cast below could truncate the size. head_ is kept here, so finish()
        // writes it as a partial packet.
        if (d.size > std::numeric_limits<std::uint32_t>::max())
            return fail(time,
                        "the server sent a packet of " + byteCount(d.size) + ", more than a record holds");
        type_ = head_[0];
        out_.begin(Direction::Server, hello_ ? SERVER_PACKET : SERVER_HANDSHAKE, headTime_,
                   static_cast<std::uint32_t>(d.size));
        out_.append(head_.data(), head_.size());
        head_.clear();
        // head_ may have held the whole packet, and the branch above would never see this record
        // open.
        if (!out_.open()) packetDone();
    }
}

void Framer::packetDone() {
    // hello_ is still false for the handshake, which is neither counted nor answered by a reply.
    if (hello_) {
        packets_++;
        switch (protocol::replyTo(type_)) {
        case protocol::Reply::KeepAlive: due_.push_back(CLIENT_KEEP_ALIVE); break;
        case protocol::Reply::Keyboard: due_.push_back(CLIENT_KEYBOARD); break;
        case protocol::Reply::Mouse: due_.push_back(CLIENT_MOUSE); break;
        case protocol::Reply::None: break;
        }
    }
    hello_ = true;
    for (Held& h : held_) out_.record(Direction::Client, h.kind, h.time, h.bytes.data(), h.bytes.size());
    held_.clear();
}

void Framer::client(std::uint64_t time, const std::uint8_t* data, std::size_t n) {
    if (ended_) return;
    last_ = std::max(last_, time);
    client_.insert(client_.end(), data, data + n);
    std::size_t used = 0;
    while (used < client_.size()) {
        const std::uint8_t* p = client_.data() + used;
        const std::size_t m = client_.size() - used;
        std::uint8_t kind = CLIENT_GREETING;
        Decoded d;
        protocol::KeyboardReport keys;
        protocol::MouseReport mouse;
        // A reply's kind comes from due_, not from its bytes, so without a pending request it
        // cannot be framed.
        if (greeting_ && due_.empty())
            return fail(time, "the client sent " + byteCount(m) + " that no request asked for");
        if (greeting_) kind = due_.front();
        switch (kind) {
        case CLIENT_GREETING: d = protocol::decodeGreeting(p, m); break;
        case CLIENT_KEEP_ALIVE: d = protocol::decodeKeepAlive(p, m); break;
        case CLIENT_KEYBOARD: d = protocol::decodeKeyboardReport(p, m, &keys); break;
        default: d = protocol::decodeMouseReport(p, m, &mouse); break;
        }
        if (d.status == Decoded::Malformed)
            return fail(time, std::string("the client sent bytes that are not a ") +
                                  kindName(Direction::Client, kind));
        if (d.status == Decoded::NeedMore) break;
        writeClient(kind, time, p, d.size);
        used += d.size;
        // The greeting answers no request and so has no entry to pop.
        if (greeting_) due_.pop_front();
        greeting_ = true;
    }
    // Erased after the loop because p points into client_. After two 8-byte messages and 3 bytes
    // of a third, used is 16 and 3 bytes wait.
    client_.erase(client_.begin(), client_.begin() + static_cast<std::ptrdiff_t>(used));
}

void Framer::writeClient(std::uint8_t kind, std::uint64_t time, const std::uint8_t* data, std::size_t n) {
    if (kind != CLIENT_GREETING) replies_++;
    // A non-empty head_ counts too: that packet has taken its place although its record has not
    // begun.
    if (out_.open() || !head_.empty()) {
        held_.push_back({kind, time, std::vector<std::uint8_t>(data, data + n)});
        return;
    }
    out_.record(Direction::Client, kind, time, data, n);
}

void Framer::fail(std::uint64_t time, const std::string& why) {
    error_ = why;
    finish(END_UNFRAMEABLE, time);
}

bool Framer::finish(EndReason reason, std::uint64_t time) {
    // A caller may still call this after fail() has ended the recording; nothing is written twice.
    if (ended_) return true;
    ended_ = true;
    if (out_.open()) {
        out_.cut();
    } else if (!head_.empty()) {
        out_.record(Direction::Server, SERVER_PARTIAL, headTime_, head_.data(), head_.size());
        head_.clear();
    }
    // Held messages completed after the cut packet's first byte, so they follow it.
    for (Held& h : held_) out_.record(Direction::Client, h.kind, h.time, h.bytes.data(), h.bytes.size());
    held_.clear();
    return out_.finish(reason, std::max(time, last_));
}

}  // namespace vellitor::recording
