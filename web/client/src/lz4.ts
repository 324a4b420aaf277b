// One raw LZ4 block, decoded with the limits of the native client's decoder:
// a result of the bytes written, or -1 for a block that is malformed, reads
// past its end, refers back before the start of the output, or would write
// more than `capacity` bytes. Like the native decoder it demands the format's
// end rules: the last sequence is literals only and ends the input exactly,
// and no match reaches into the last 5 bytes of the capacity.
const MINMATCH = 4;
const LASTLITERALS = 5;
const MFLIMIT = 12;

export function decodeBlock(src: Uint8Array, dst: Uint8Array, capacity: number): number {
  const iend = src.length;
  const oend = capacity;
  if (capacity === 0) return iend === 1 && src[0] === 0 ? 0 : -1;
  if (iend === 0) return -1;
  let ip = 0;
  let op = 0;
  for (;;) {
    if (ip >= iend) return -1;
    const token = src[ip++];
    let length = token >>> 4;
    if (length === 15) {
      if (ip >= iend - 15) return -1;
      // The decoder stops reading the length 15 bytes before the end; what
      // it has then must still pass the checks below.
      let s: number;
      do {
        s = src[ip++];
        length += s;
      } while (s === 255 && ip < iend - 15);
    }
    // Literals.
    const cpy = op + length;
    if (cpy > oend - MFLIMIT || ip + length > iend - (2 + 1 + LASTLITERALS)) {
      // Only the last sequence may come this close to either end.
      if (ip + length !== iend || cpy > oend) return -1;
      dst.set(src.subarray(ip, ip + length), op);
      return cpy;
    }
    dst.set(src.subarray(ip, ip + length), op);
    ip += length;
    op = cpy;
    // Match.
    const offset = src[ip] | (src[ip + 1] << 8);
    ip += 2;
    const match = op - offset;
    if (match < 0) return -1;
    length = token & 15;
    if (length === 15) {
      let s: number;
      do {
        if (ip >= iend - LASTLITERALS + 1) return -1;
        s = src[ip++];
        length += s;
      } while (s === 255);
      if (ip >= iend - LASTLITERALS + 1) return -1;
    }
    length += MINMATCH;
    const end = op + length;
    if (end > oend - LASTLITERALS) return -1;
    if (offset === 0) return -1;
    if (offset >= length) {
      dst.copyWithin(op, match, match + length);
    } else {
      for (let i = 0; i < length; i++) dst[op + i] = dst[match + i];
    }
    op = end;
  }
}
