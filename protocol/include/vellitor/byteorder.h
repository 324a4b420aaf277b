// Little-endian fields, assembled from single bytes, so alignment and host
// byte order never matter. The client reads through these; the encoder and
// decoders of this library write and read through them too.
#ifndef VELLITOR_BYTEORDER_H
#define VELLITOR_BYTEORDER_H

#include <stdint.h>

namespace vellitor {

inline uint16_t read_u16le(const uint8_t* b) { return (uint16_t)(b[0] | (b[1] << 8)); }

// The bit pattern of an unsigned field, read as two's complement.
inline int16_t read_s16le(const uint8_t* b) { return (int16_t)read_u16le(b); }

inline uint32_t read_u32le(const uint8_t* b) {
    return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}

inline void write_u16le(uint8_t* b, uint16_t v) {
    b[0] = (uint8_t)(v & 0xFF);
    b[1] = (uint8_t)(v >> 8);
}

inline void write_u32le(uint8_t* b, uint32_t v) {
    write_u16le(b, (uint16_t)(v & 0xFFFF));
    write_u16le(b + 2, (uint16_t)(v >> 16));
}

}  // namespace vellitor

#endif
