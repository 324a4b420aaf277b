/*
 * Encodes a session as a file header plus timed records, and decodes such a file while checking
 * it. When writing, start comes first, then record, or begin and append, for each message, and
 * finish last; these share one FILE, the count of bytes the open record still lacks, and a failure
 * flag that only finish reports. When reading, load takes in the whole file and parse walks it
 * once from the front, passing message bytes to checkBytes and throwing FormatError at the first
 * fault.
 */
#include "recording.h"

#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "vellitor/byteorder.h"
#include "vellitor/decode.h"

namespace vellitor::recording {
namespace {

std::uint64_t read_u64le(const std::uint8_t* b) {
    // Each half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // Bytes 01 00 00 00 02 00 00 00 give 0x200000001.
    return std::uint64_t{read_u32le(b)} | (std::uint64_t{read_u32le(b + 4)} << 32);
}

void write_u64le(std::uint8_t* b, std::uint64_t v) {
    write_u32le(b, static_cast<std::uint32_t>(v));
    write_u32le(b + 4, static_cast<std::uint32_t>(v >> 32));
}

std::string at(std::size_t offset) { return "offset " + std::to_string(offset); }

// Complete alone is not enough: a message of 5 bytes in a record of 7 leaves 2 stray bytes, so the
// sizes must match too.
bool whole(protocol::Decoded d, std::size_t n) {
    return d.status == protocol::Decoded::Complete && d.size == n;
}

// What a server record's bytes should have been, for the message.
std::string packetDescription(const std::uint8_t* data, std::size_t n) {
    // Reads data[0], so n must be at least 1; checkBytes turns empty records away before it calls
    // this.
    const char* name = protocol::packetName(data[0]);
    std::string s = name ? name : "type " + std::to_string(data[0]);
    protocol::Decoded d = protocol::packetSize(data, n);
    if (d.status == protocol::Decoded::Complete) return s + " of " + std::to_string(d.size) + " bytes";
    return s + " needing at least " + std::to_string(d.size) + " bytes";
}

// Checks one record's bytes against the wire library; returns the fault or "".
std::string checkBytes(Direction dir, std::uint8_t kind, const std::uint8_t* p, std::size_t n, bool hello) {
    using protocol::Decoded;
    if (dir == Direction::Server) {
        if (kind == SERVER_HANDSHAKE) {
            protocol::ServerHello h;
            if (!whole(protocol::decodeServerHello(p, n, &h), n))
                return byteCount(n) + ", not the server's answer and window size";
            return "";
        }
        if (n == 0) return "no bytes";
        if (!hello) {  // only a partial record can come before the handshake is whole
            protocol::ServerHello h;
            // NeedMore is the one acceptable result: a complete answer belongs in a
            // SERVER_HANDSHAKE record, and malformed bytes begin no answer.
            if (protocol::decodeServerHello(p, n, &h).status != Decoded::NeedMore)
                return byteCount(n) + ", not the start of the server's answer";
            return "";
        }
        Decoded d = protocol::packetSize(p, n);
        if (kind == SERVER_PACKET && !whole(d, n))
            return byteCount(n) + ", not one packet (" + packetDescription(p, n) + ")";
        // Complete with a size above n still counts as partial: size 20 with 12 bytes held passes,
        // size 20 with 20 bytes is a whole packet and fails.
        if (kind == SERVER_PARTIAL && d.status == Decoded::Complete && d.size <= n)
            return byteCount(n) + " holding a whole packet (" + packetDescription(p, n) + ")";
        return "";
    }
    // The decoders fill these in, but only the status and size are used here.
    protocol::KeyboardReport keys;
    protocol::MouseReport mouse;
    Decoded d;
    switch (kind) {
    case CLIENT_GREETING: d = protocol::decodeGreeting(p, n); break;
    case CLIENT_KEEP_ALIVE: d = protocol::decodeKeepAlive(p, n); break;
    case CLIENT_KEYBOARD: d = protocol::decodeKeyboardReport(p, n, &keys); break;
    // Only CLIENT_MOUSE gets here, because parse has already refused kinds that kindName does not
    // know.
    default: d = protocol::decodeMouseReport(p, n, &mouse); break;
    }
    if (!whole(d, n)) return byteCount(n) + ", not one " + kindName(dir, kind);
    return "";
}

}  // namespace

// Returns null for an unknown pair, which parse uses as its validity test. A new kind needs a name
// here, or parse will refuse its records.
const char* kindName(Direction d, std::uint8_t kind) {
    switch (d) {
    case Direction::Server:
        switch (kind) {
        case SERVER_HANDSHAKE: return "server handshake";
        case SERVER_PACKET: return "server packet";
        case SERVER_PARTIAL: return "partial server packet";
        }
        break;
    case Direction::Client:
        switch (kind) {
        case CLIENT_GREETING: return "greeting";
        case CLIENT_KEEP_ALIVE: return "KEEP_ALIVE";
        case CLIENT_KEYBOARD: return "keyboard report";
        case CLIENT_MOUSE: return "mouse report";
        }
        break;
    case Direction::Recorder:
        // All end reasons share one name; a reason numbered above END_UNFRAMEABLE would need this
        // bound raised.
        if (kind <= END_UNFRAMEABLE) return "end record";
        break;
    }
    return nullptr;
}

const char* endReasonText(EndReason r) {
    switch (r) {
    case END_SERVER_CLOSED: return "the server closed the connection";
    case END_CLIENT_CLOSED: return "the client closed the connection";
    case END_STOPPED: return "the recorder was stopped";
    case END_UNFRAMEABLE: return "a peer sent bytes that are no message of the protocol";
    }
    return "unknown";
}

std::string byteCount(std::size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

Bytes fileHeader(std::uint64_t startUnixMicros) {
    Bytes b(FILE_HEADER_LEN, 0);
    std::memcpy(b.data(), MAGIC, sizeof(MAGIC));
    write_u16le(b.data() + 4, VERSION);
    // The flags must stay zero, as parse rejects any other value.
    write_u16le(b.data() + 6, 0);
    write_u64le(b.data() + 8, startUnixMicros);
    return b;
}

// Fields are packed at offsets 0, 1, 2 and 10, 14 bytes in total. They are written bytewise
// because a plain struct would normally be padded to align the time.
Bytes recordHeader(Direction d, std::uint8_t kind, std::uint64_t time, std::uint32_t length) {
    Bytes b(RECORD_HEADER_LEN, 0);
    b[0] = static_cast<std::uint8_t>(d);
    b[1] = kind;
    write_u64le(b.data() + 2, time);
    write_u32le(b.data() + 10, length);
    return b;
}

FormatError::FormatError(std::size_t offset, const std::string& message)
    : std::runtime_error(at(offset) + ": " + message), offset_(offset) {}

// Records keep offsets into rec.file, not pointers, so they stay right when the Recording is
// copied or moved.
Recording parse(Bytes file) {
    Recording rec;
    rec.file = std::move(file);
    const std::uint8_t* b = rec.file.data();
    const std::size_t n = rec.file.size();

    // Compares only the bytes present: a file holding just "VR" goes on to the cut-off header
    // error, while "XY" is reported as no recording.
    if (n > 0 && std::memcmp(b, MAGIC, n < sizeof(MAGIC) ? n : sizeof(MAGIC)) != 0)
        throw FormatError(0, "not a Vellitor recording (it does not start with \"VREC\")");
    if (n < FILE_HEADER_LEN)
        throw FormatError(n, "the file ends inside its " + std::to_string(FILE_HEADER_LEN) + "-byte header");
    if (std::uint16_t v = read_u16le(b + 4); v != VERSION)
        throw FormatError(4, "format version " + std::to_string(v) + "; this program reads version " +
                                 std::to_string(VERSION));
    if (std::uint16_t flags = read_u16le(b + 6); flags != 0)
        throw FormatError(6, "unknown flags " + std::to_string(flags));
    rec.startUnixMicros = read_u64le(b + 8);

    // What the records so far have shown: server handshake, client greeting, partial packet, end
    // record. They decide what may come next.
    bool hello = false, greeting = false, cut = false, ended = false;
    std::uint64_t last = 0;
    std::size_t pos = FILE_HEADER_LEN;
    while (pos < n) {
        if (ended) throw FormatError(pos, "a record after the end record");
        // Subtracting is sound because pos < n, and passing this test means r.data is at most n.
        if (n - pos < RECORD_HEADER_LEN)
            throw FormatError(pos, "the file ends at " + at(n) + ", inside the header of this record");
        Record r;
        r.offset = pos;
        const std::uint8_t dir = b[pos];
        r.kind = b[pos + 1];
        r.time = read_u64le(b + pos + 2);
        r.length = read_u32le(b + pos + 10);
        r.data = pos + RECORD_HEADER_LEN;
        if (dir > static_cast<std::uint8_t>(Direction::Recorder))
            throw FormatError(pos, "unknown direction " + std::to_string(dir));
        r.direction = static_cast<Direction>(dir);
        const char* kind = kindName(r.direction, r.kind);
        if (kind == nullptr)
            throw FormatError(pos + 1, "unknown kind " + std::to_string(r.kind) + " of a " +
                                           (dir == 0   ? "server"
                                            : dir == 1 ? "client"
                                                       : "recorder") +
                                           " record");
        // Equal times are allowed; only going backwards is a fault.
        if (r.time < last)
            throw FormatError(pos + 2, "time " + std::to_string(r.time) + " us, earlier than the " +
                                           std::to_string(last) + " us of the record before");
        // Compares with the bytes left, so no sum can overflow. With n = 100 and a header at 80,
        // data starts at 94: length 6 fits, 7 throws.
        if (r.length > n - r.data)
            throw FormatError(pos, std::string(kind) + " of " + byteCount(r.length) +
                                       ", but the file ends at " + at(n) + " after " +
                                       std::to_string(n - r.data) + " of them");

        const std::uint8_t* p = b + r.data;
        std::string fault;
        switch (r.direction) {
        case Direction::Server:
            if (cut)
                fault = "a server record after the partial packet the connection ended in";
            else if (r.kind == SERVER_HANDSHAKE && hello)
                fault = "a second server handshake";
            else if (r.kind == SERVER_PACKET && !hello)
                fault = "a packet before the server's handshake";
            else
                fault = checkBytes(r.direction, r.kind, p, r.length, hello);
            // Set after the checks above, or the first handshake would be taken for a second one.
            hello = hello || r.kind == SERVER_HANDSHAKE;
            // Plain assignment cannot lose an earlier true, because a server record after a cut
            // has already set fault and parsing ends below.
            cut = r.kind == SERVER_PARTIAL;
            break;
        case Direction::Client:
            if (r.kind == CLIENT_GREETING && greeting)
                fault = "a second greeting";
            else if (r.kind != CLIENT_GREETING && !greeting)
                fault = "a reply before the greeting";
            else
                fault = checkBytes(r.direction, r.kind, p, r.length, hello);
            // True for any client record that gets past the fault check, since the first one must
            // be the greeting.
            greeting = true;
            break;
        case Direction::Recorder:
            if (r.length != 0) fault = "an end record with " + std::to_string(r.length) + " bytes";
            ended = true;
            // The cast is valid because kindName accepted only kinds up to END_UNFRAMEABLE.
            rec.end = static_cast<EndReason>(r.kind);
            break;
        }
        if (!fault.empty()) throw FormatError(pos, std::string(kind) + ": " + fault);
        rec.records.push_back(r);
        last = r.time;
        // Moves on by at least the header length, so even a record without bytes makes progress.
        pos = r.data + r.length;
    }
    // Also catches a file that is only a header, where the loop never runs.
    if (!ended) throw FormatError(n, "the recording is cut off: the file ends without its end record");
    return rec;
}

Recording load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot open it: ") + std::strerror(errno));
    // The extra parentheses keep this from being parsed as a function declaration.
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read it");
    return parse(std::move(file));
}

Writer::Writer(const std::string& path) {
    // Mode "wb" empties an existing file at this path.
    f_ = std::fopen(path.c_str(), "wb");
    if (f_ == nullptr) throw std::runtime_error(path + ": " + std::strerror(errno));
}

Writer::~Writer() {
    // Reached with f_ set only if finish was not called; such a file has no end record from this
    // Writer.
    if (f_) std::fclose(f_);
}

void Writer::put(const void* data, std::size_t n) {
    // A failure is remembered, not thrown, so callers learn of it from finish.
    if (n > 0 && std::fwrite(data, 1, n, f_) != n) failed_ = true;
}

void Writer::start(std::uint64_t startUnixMicros) {
    Bytes h = fileHeader(startUnixMicros);
    put(h.data(), h.size());
}

// Saves the header's position and time so cut can rewrite it. It does not close a record still
// open, so the previous one must be filled or cut first.
void Writer::begin(Direction d, std::uint8_t kind, std::uint64_t time, std::uint32_t length) {
    openAt_ = ftello(f_);
    openTime_ = time;
    left_ = length;
    Bytes h = recordHeader(d, kind, time, length);
    put(h.data(), h.size());
}

void Writer::append(const std::uint8_t* data, std::size_t n) {
    // Bytes beyond the announced length are dropped: with 5 left, a call with 8 writes 5.
    if (n > left_) n = static_cast<std::size_t>(left_);
    put(data, n);
    left_ -= n;
}

void Writer::record(Direction d, std::uint8_t kind, std::uint64_t time, const std::uint8_t* data,
                    std::size_t n) {
    begin(d, kind, time, static_cast<std::uint32_t>(n));
    append(data, n);
}

void Writer::cut() {
    // Nothing is open, or the record got all its bytes and its header is already right.
    if (left_ == 0) return;
    const off_t end = ftello(f_);
    // The bytes that arrived: a header at 100 and an end at 134 give 134 - 100 - 14 = 20.
    const auto got = static_cast<std::uint32_t>(end - openAt_ - static_cast<off_t>(RECORD_HEADER_LEN));
    Bytes h = recordHeader(Direction::Server, SERVER_PARTIAL, openTime_, got);
    // The new header has the same length as the old one, so it replaces it without touching the
    // bytes that follow.
    if (openAt_ < 0 || end < 0 || fseeko(f_, openAt_, SEEK_SET) != 0) failed_ = true;
    put(h.data(), h.size());
    // Back to the end, or the end record would overwrite the partial packet's bytes.
    if (fseeko(f_, end, SEEK_SET) != 0) failed_ = true;
    left_ = 0;
}

bool Writer::finish(EndReason reason, std::uint64_t time) {
    // Must precede the end record, which would otherwise fall inside the length the open record
    // announced.
    cut();
    Bytes h = recordHeader(Direction::Recorder, reason, time, 0);
    put(h.data(), h.size());
    // fclose flushes buffered bytes, so a full disk may show up only here. Clearing f_ then keeps
    // the destructor from closing it twice.
    if (std::fclose(f_) != 0) failed_ = true;
    f_ = nullptr;
    return !failed_;
}

}  // namespace vellitor::recording
