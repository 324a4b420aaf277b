// The recording format of vellitor-record and vellitor-replay (described in
// docs/recording.md): a file header, then one record per message of a
// session, in the order the recorder saw them. Writing and reading live here
// and nowhere else; the bytes inside the records are framed and checked by the
// wire library.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellitor::recording {

using Bytes = std::vector<std::uint8_t>;

constexpr char MAGIC[4] = {'V', 'R', 'E', 'C'};
constexpr std::uint16_t VERSION = 1;
constexpr std::size_t FILE_HEADER_LEN = 16;    // [magic][u16 version][u16 flags][u64 start, unix us]
constexpr std::size_t RECORD_HEADER_LEN = 14;  // [u8 direction][u8 kind][u64 time us][u32 length]

enum class Direction : std::uint8_t {
    Server = 0,    // server to client
    Client = 1,    // client to server
    Recorder = 2,  // the recorder's own end-of-session record
};

// Kinds of a Server record.
enum ServerKind : std::uint8_t {
    SERVER_HANDSHAKE = 0,  // the answer and the window size
    SERVER_PACKET = 1,     // one whole packet
    SERVER_PARTIAL = 2,    // the start of a packet the connection ended inside
};

// Kinds of a Client record; the replies number as protocol::Reply does.
enum ClientKind : std::uint8_t {
    CLIENT_GREETING = 0,
    CLIENT_KEEP_ALIVE = 1,
    CLIENT_KEYBOARD = 2,
    CLIENT_MOUSE = 3,
};

// Kinds of the Recorder record that ends every complete recording: why the
// session ended.
enum EndReason : std::uint8_t {
    END_SERVER_CLOSED = 0,
    END_CLIENT_CLOSED = 1,
    END_STOPPED = 2,      // the recorder was told to stop
    END_UNFRAMEABLE = 3,  // a peer sent bytes the protocol has no message for
};

const char* kindName(Direction d, std::uint8_t kind);  // "PKT_..." names come from the packet itself
const char* endReasonText(EndReason r);
std::string byteCount(std::size_t n);  // "1 byte", "7 bytes"

Bytes fileHeader(std::uint64_t startUnixMicros);
Bytes recordHeader(Direction d, std::uint8_t kind, std::uint64_t time, std::uint32_t length);

// A recording that does not follow the format. The message names the byte
// offset of the fault.
class FormatError : public std::runtime_error {
public:
    FormatError(std::size_t offset, const std::string& message);
    std::size_t offset() const { return offset_; }

private:
    std::size_t offset_;
};

struct Record {
    Direction direction = Direction::Server;
    std::uint8_t kind = 0;
    std::uint64_t time = 0;  // microseconds since the client connected
    std::size_t offset = 0;  // of the record header in the file
    std::size_t data = 0;    // offset of the bytes
    std::uint32_t length = 0;
};

struct Recording {
    Bytes file;
    std::uint64_t startUnixMicros = 0;
    std::vector<Record> records;  // the end record last
    EndReason end = END_STOPPED;

    const std::uint8_t* bytes(const Record& r) const { return file.data() + r.data; }
};

// Checks every byte: header, record layout and order, and each record's bytes
// against the wire library (a whole packet, a well-formed reply of the kind
// named). Throws FormatError.
Recording parse(Bytes file);
// Throws FormatError, or std::runtime_error when the file cannot be read.
Recording load(const std::string& path);

// Writes a recording through a FILE. A record whose length is known at its
// start may be written in pieces, so a large packet streams through; only
// server packets are written that way, and one the connection ended inside is
// closed by cut() as SERVER_PARTIAL with the bytes it got.
class Writer {
public:
    // Throws std::runtime_error when the file cannot be created.
    explicit Writer(const std::string& path);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void start(std::uint64_t startUnixMicros);
    void begin(Direction d, std::uint8_t kind, std::uint64_t time, std::uint32_t length);
    void append(const std::uint8_t* data, std::size_t n);
    void record(Direction d, std::uint8_t kind, std::uint64_t time, const std::uint8_t* data, std::size_t n);
    bool open() const { return left_ > 0; }
    std::uint64_t left() const { return left_; }
    // Ends the open record where its bytes stopped, as SERVER_PARTIAL.
    void cut();
    // Writes the end record and closes the file; false after any write error.
    bool finish(EndReason reason, std::uint64_t time);

private:
    void put(const void* data, std::size_t n);

    std::FILE* f_ = nullptr;
    off_t openAt_ = 0;  // where the open record's header starts
    std::uint64_t openTime_ = 0;
    std::uint64_t left_ = 0;
    bool failed_ = false;
};

}  // namespace vellitor::recording
