// A packet of any type of the wire library's packet table, built from its
// row alone: the fixed part filled with one byte, then `count` records (or
// bytes) of another. The seeds and the mutator use it so that every type of
// the table is fuzzed, a new one included, before it has an encoder case of
// its own here.
#pragma once

#include <cstdint>

#include "vellitor/byteorder.h"
#include "vellitor/protocol.h"
#include "vellitor/types.h"

namespace fuzzing {

inline vellitor::protocol::Bytes tablePacket(const vellitor::protocol::PacketInfo& p, std::uint32_t count,
                                             std::uint8_t fill, std::uint8_t record) {
    vellitor::protocol::Bytes b(p.fixed, fill);
    b[0] = p.type;
    if (p.countWidth == 0) return b;
    if (p.countWidth == 1) count &= 0xFF;
    if (p.countWidth == 1)
        b[p.countAt] = static_cast<std::uint8_t>(count);
    else
        vellitor::write_u32le(b.data() + p.countAt, count);
    b.resize(b.size() + std::size_t{count} * p.recordLen, record);
    return b;
}

}  // namespace fuzzing
