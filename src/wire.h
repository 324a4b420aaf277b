// Little-endian field readers and writers for the wire format. Fields are
// assembled from single bytes, so alignment and host byte order never matter.
#ifndef VELLITOR_WIRE_H
#define VELLITOR_WIRE_H

#include <SDL.h>

namespace vellitor {

inline Uint16 read_u16le(const Uint8* b) { return (Uint16)(b[0] | (b[1] << 8)); }

// The bit pattern of an unsigned field, read as two's complement.
inline Sint16 read_s16le(const Uint8* b) { return (Sint16)read_u16le(b); }

inline Uint32 read_u32le(const Uint8* b) {
    return (Uint32)b[0] | ((Uint32)b[1] << 8) | ((Uint32)b[2] << 16) | ((Uint32)b[3] << 24);
}

inline void write_u16le(Uint8* b, Uint16 v) {
    b[0] = (Uint8)(v & 0xFF);
    b[1] = (Uint8)(v >> 8);
}

}  // namespace vellitor

#endif
