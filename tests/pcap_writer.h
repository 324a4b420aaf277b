// Writes TCP sessions as a classic pcap file of Ethernet/IPv4/TCP frames:
// the three-way handshake, data in segments of chosen sizes with sequence and
// acknowledgement numbers that add up in both directions, and FIN or RST.
// Enough for a packet analyser to reassemble the streams; no capture rights
// needed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace vtest {

// Writes a capture frame by frame. The constructor writes the file header, connect() opens a
// simulated connection, and that connection's calls all end in tcp(), which lays out one frame and
// appends it as a record. Connections point back to the writer and share its stream, IP
// identification and clock, so frames land in the file in call order. The writer must therefore
// outlive its connections and stay at the same address. File fields go out in the host's byte
// order, packet fields in network order.
class PcapWriter {
public:
    explicit PcapWriter(const std::string& path) : out_(path, std::ios::binary) {
        // Written in host order like the other file fields; a reader learns from the magic which
        // byte order the file uses.
        put32(0xA1B2C3D4);  // magic, microsecond timestamps
        put16(2);
        put16(4);
        put32(0);      // this zone
        put32(0);      // sigfigs
        put32(65535);  // snaplen
        put32(1);      // Ethernet
    }
    bool ok() const { return static_cast<bool>(out_); }

    // The values index port_ and seq_, so Client must stay 0 and Server 1.
    enum Side { Client, Server };
    enum Flags : std::uint8_t { FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10 };

    // One connection of a capture; several may be open at once.
    class Connection {
    public:
        // Sends data from one side in segments of at most segment bytes.
        void send(Side from, const std::vector<std::uint8_t>& data, std::size_t segment = 1448) {
            // Empty data writes no frame, and segment must be above zero because it is the step.
            // With the default, 3000 bytes go out as 1448, 1448 and 104.
            for (std::size_t off = 0; off < data.size(); off += segment) {
                std::size_t n = std::min(segment, data.size() - off);
                frame(from, PSH | ACK, data.data() + off, n);
            }
        }
        // Sends data cut at the given lengths, then the rest in one segment.
        void sendPieces(Side from, const std::vector<std::uint8_t>& data,
                        const std::vector<std::size_t>& cuts) {
            // The cuts must add up to no more than data.size(), since frame() reads n bytes from
            // off. Ten bytes with cuts {1, 4} become segments of 1, 4 and 5.
            std::size_t off = 0;
            for (std::size_t n : cuts) {
                frame(from, PSH | ACK, data.data() + off, n);
                off += n;
            }
            if (off < data.size()) frame(from, PSH | ACK, data.data() + off, data.size() - off);
        }
        void fin(Side from) { frame(from, FIN | ACK, nullptr, 0); }
        void rst(Side from) { frame(from, RST | ACK, nullptr, 0); }

    private:
        friend class PcapWriter;
        Connection(PcapWriter* w, std::uint16_t clientPort, std::uint16_t serverPort)
            : w_(w), port_{clientPort, serverPort} {
            frame(Client, SYN, nullptr, 0);
            frame(Server, SYN | ACK, nullptr, 0);
            frame(Client, ACK, nullptr, 0);
        }
        void frame(Side from, std::uint8_t flags, const std::uint8_t* data, std::size_t n) {
            Side to = from == Client ? Server : Client;
            // The acknowledgement is the other side's next sequence number, as if everything sent
            // had already arrived. The first SYN has no ACK flag and so carries 0.
            w_->tcp(from == Client, port_[from], port_[to], seq_[from], (flags & ACK) ? seq_[to] : 0, flags,
                    data, n);
            // SYN and FIN each use up one sequence number besides the payload; RST and a bare ACK
            // use none.
            seq_[from] += static_cast<std::uint32_t>(n) + ((flags & (SYN | FIN)) ? 1 : 0);
        }
        PcapWriter* w_;
        std::uint16_t port_[2];
        // After its SYN, the server's number reaches 0 once it has sent 4095 bytes.
        std::uint32_t seq_[2] = {0x10000000, 0xFFFFF000};  // the server's wraps past 2^32
    };

    Connection connect(std::uint16_t clientPort, std::uint16_t serverPort) {
        return Connection(this, clientPort, serverPort);
    }

private:
    void put16(std::uint16_t v) { out_.write(reinterpret_cast<const char*>(&v), 2); }
    void put32(std::uint32_t v) { out_.write(reinterpret_cast<const char*>(&v), 4); }

    static void be16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
        b[at] = static_cast<std::uint8_t>(v >> 8);
        b[at + 1] = static_cast<std::uint8_t>(v);
    }
    static void be32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
        be16(b, at, static_cast<std::uint16_t>(v >> 16));
        be16(b, at + 2, static_cast<std::uint16_t>(v));
    }
    // Ones' complement sum of big-endian 16-bit words, starting from sum so that the TCP
    // pseudo-header can be fed in. Carries are folded until none is left: 0x1FFFF becomes 0x10000,
    // then 1, and the result is 0xFFFE.
    static std::uint16_t checksum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
        for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
        if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        return static_cast<std::uint16_t>(~sum);
    }

    void tcp(bool fromClient, std::uint16_t srcPort, std::uint16_t dstPort, std::uint32_t seq,
             std::uint32_t ack, std::uint8_t flags, const std::uint8_t* data, std::size_t n) {
        const std::uint8_t client[4] = {10, 0, 0, 1}, server[4] = {10, 0, 0, 2};
        const std::uint8_t* src = fromClient ? client : server;
        const std::uint8_t* dst = fromClient ? server : client;
        // Zero-filled, so both checksum fields read as 0 while they are summed; each checksum is
        // written after the rest of what it covers.
        std::vector<std::uint8_t> f(14 + 20 + 20 + n);
        // Ethernet: locally administered addresses, IPv4.
        const std::uint8_t macClient[6] = {0x02, 0, 0, 0, 0, 1}, macServer[6] = {0x02, 0, 0, 0, 0, 2};
        std::copy(fromClient ? macServer : macClient, (fromClient ? macServer : macClient) + 6, f.begin());
        std::copy(fromClient ? macClient : macServer, (fromClient ? macClient : macServer) + 6,
                  f.begin() + 6);
        be16(f, 12, 0x0800);
        // IPv4
        std::uint8_t* ip = f.data() + 14;
        ip[0] = 0x45;
        be16(f, 16, static_cast<std::uint16_t>(40 + n));
        be16(f, 18, ipId_++);
        be16(f, 20, 0x4000);  // don't fragment
        ip[8] = 64;
        ip[9] = 6;
        std::copy(src, src + 4, ip + 12);
        std::copy(dst, dst + 4, ip + 16);
        be16(f, 24, checksum(ip, 20));
        // TCP
        std::uint8_t* th = ip + 20;
        be16(f, 34, srcPort);
        be16(f, 36, dstPort);
        be32(f, 38, seq);
        be32(f, 42, ack);
        th[12] = 5 << 4;
        th[13] = flags;
        be16(f, 48, 65535);
        if (n) std::copy(data, data + n, th + 20);
        std::uint32_t pseudo =
            static_cast<std::uint32_t>((src[0] << 8 | src[1]) + (src[2] << 8 | src[3]) +
                                       (dst[0] << 8 | dst[1]) + (dst[2] << 8 | dst[3]) + 6 + 20 + n);
        be16(f, 50, checksum(th, 20 + n, pseudo));
        // Record: one millisecond apart.
        put32(static_cast<std::uint32_t>(1700000000 + usec_ / 1000000));
        put32(static_cast<std::uint32_t>(usec_ % 1000000));
        put32(static_cast<std::uint32_t>(f.size()));
        put32(static_cast<std::uint32_t>(f.size()));
        out_.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
        usec_ += 1000;
    }

    std::ofstream out_;
    std::uint16_t ipId_ = 1;
    std::uint64_t usec_ = 0;
};

}  // namespace vtest
