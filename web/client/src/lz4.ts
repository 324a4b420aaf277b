// One raw LZ4 block, decoded as the native client's decoder (liblz4 1.9's
// LZ4_decompress_safe) decodes it: the number of bytes written, or -1 for a
// block it refuses. The rules for bad blocks are that decoder's, including
// its two speeds: while more than 64 bytes of room are left it accepts short
// literal runs closer to the end of the input than the format allows, and
// the last sequence must be literals that end the input exactly, with no
// match reaching into the last 5 bytes of the room. A match that refers back
// before the start of the output is refused. (A match with offset 0 copies
// from memory the native decoder has not written; here it reads zeros.)
const FAST = 0;
const SAFE = 1;
const LITERALS = 2;
const MATCH_LENGTH = 3;
const MATCH_COPY = 4;

export function decodeBlock(src: Uint8Array, dst: Uint8Array, capacity: number): number {
  const iend = src.length;
  const oend = capacity;
  if (capacity === 0) return iend === 1 && src[0] === 0 ? 0 : -1;
  if (iend === 0) return -1;
  const shortiend = iend - 14 - 2;
  const shortoend = oend - 14 - 18;
  let ip = 0;
  let op = 0;
  let token = 0;
  let length = 0;
  let offset = 0;
  let match = 0;
  let cpy = 0;

  let at = oend - op >= 64 ? FAST : SAFE;
  for (;;) {
    switch (at) {
      case FAST: {
        token = src[ip++];
        length = token >>> 4;
        if (length === 15) {
          // A length continued in bytes of 255, up to a limit.
          if (ip >= iend - 15) return -1;
          let s: number;
          do {
            s = src[ip++];
            length += s;
            if (ip > iend - 15) return -1;
          } while (s === 255);
          cpy = op + length;
          if (cpy > oend - 32 || ip + length > iend - 32) {
            at = LITERALS;
            continue;
          }
        } else {
          cpy = op + length;
          if (ip > iend - 17) {
            at = LITERALS;
            continue;
          }
        }
        if (length > 32) dst.set(src.subarray(ip, ip + length), op);
        else for (let i = 0; i < length; i++) dst[op + i] = src[ip + i];
        ip += length;
        op = cpy;
        offset = src[ip] | (src[ip + 1] << 8);
        ip += 2;
        match = op - offset;
        length = token & 15;
        if (length === 15) {
          let s: number;
          do {
            if (ip >= iend) return -1;
            s = src[ip++];
            length += s;
            if (ip > iend - 5 + 1) return -1;
          } while (s === 255);
          length += 4;
          if (match < 0) return -1;
          if (op + length >= oend - 64) {
            at = MATCH_COPY;
            continue;
          }
        } else {
          length += 4;
          if (op + length >= oend - 64) {
            at = MATCH_COPY;
            continue;
          }
        }
        if (match < 0) return -1;
        for (let i = 0; i < length; i++) dst[op + i] = dst[match + i];
        op += length;
        continue;
      }
      case SAFE: {
        token = src[ip++];
        length = token >>> 4;
        if (length !== 15 && ip < shortiend && op <= shortoend) {
          if (length > 32) dst.set(src.subarray(ip, ip + length), op);
        else for (let i = 0; i < length; i++) dst[op + i] = src[ip + i];
          op += length;
          ip += length;
          length = token & 15;
          offset = src[ip] | (src[ip + 1] << 8);
          ip += 2;
          match = op - offset;
          if (length !== 15 && offset >= 8 && match >= 0) {
            for (let i = 0, n = length + 4; i < n; i++) dst[op + i] = dst[match + i];
            op += length + 4;
            continue;
          }
          at = MATCH_LENGTH;
          continue;
        }
        if (length === 15) {
          // A length continued in bytes of 255, up to a limit.
          if (ip >= iend - 15) return -1;
          let s: number;
          do {
            s = src[ip++];
            length += s;
            if (ip > iend - 15) return -1;
          } while (s === 255);
        }
        cpy = op + length;
        at = LITERALS;
        continue;
      }
      case LITERALS: {
        if (cpy > oend - 12 || ip + length > iend - 8) {
          // Only the last sequence may come this close to either end.
          if (ip + length !== iend || cpy > oend) return -1;
          if (length > 32) dst.set(src.subarray(ip, ip + length), op);
        else for (let i = 0; i < length; i++) dst[op + i] = src[ip + i];
          return cpy;
        }
        if (length > 32) dst.set(src.subarray(ip, ip + length), op);
        else for (let i = 0; i < length; i++) dst[op + i] = src[ip + i];
        ip += length;
        op = cpy;
        offset = src[ip] | (src[ip + 1] << 8);
        ip += 2;
        match = op - offset;
        length = token & 15;
        at = MATCH_LENGTH;
        continue;
      }
      case MATCH_LENGTH: {
        if (length === 15) {
          let s: number;
          do {
            if (ip >= iend) return -1;
            s = src[ip++];
            length += s;
            if (ip > iend - 5 + 1) return -1;
          } while (s === 255);
        }
        length += 4;
        at = MATCH_COPY;
        continue;
      }
      default: {
        if (match < 0) return -1;
        cpy = op + length;
        if (cpy > oend - 5) return -1;
        for (let i = 0; i < length; i++) dst[op + i] = dst[match + i];
        op = cpy;
        at = SAFE;
        continue;
      }
    }
  }
}
